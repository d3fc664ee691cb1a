# nlohmann-json for the cross build: Debian's header-only package (see CLI11Config.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/HostHeaders.cmake)
kv52_host_headers(nlohmann_json::nlohmann_json nlohmann)
set(nlohmann_json_FOUND TRUE)
