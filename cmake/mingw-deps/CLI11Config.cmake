# CLI11 for the cross build: Debian's header-only package, with only its own folder on the
# include path (all of /usr/include would shadow the Windows C headers).
include(${CMAKE_CURRENT_LIST_DIR}/HostHeaders.cmake)
kv52_host_headers(CLI11::CLI11 CLI)
set(CLI11_FOUND TRUE)
