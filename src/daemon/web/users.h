// Who may log in to the console: a file of lines "NAME:ROLE:HASH" (the hash argon2id in its
// encoded form), kept by `kv52d --add-user` / `--remove-user`, mode 0600, read again on SIGHUP.
// No password is ever kept, logged or sent back: only its hash.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kv52::daemon::web {

enum class Role { Viewer, Operator };
const char* RoleName(Role r);
std::optional<Role> RoleOf(std::string_view name);

struct User {
    Role role = Role::Viewer;
    std::string hash;  // "$argon2id$v=19$m=...,t=...,p=...$salt$hash"
    bool operator==(const User&) const = default;
};
using Users = std::map<std::string, User>;

// A user name: 1 to 64 of [A-Za-z0-9._@-].
bool IsUserName(std::string_view name);

struct UsersResult {
    Users users;
    std::string error;  // "line 3: ..." for the first bad line; empty when good
};
UsersResult ParseUsers(std::string_view text);
std::string RenderUsers(const Users& users);

// The cost of a hash: memory in KiB and passes. Tests ask for a small one.
struct HashCost {
    std::uint32_t memoryKiB = 19456;
    std::uint32_t passes = 2;
};
// An argon2id hash of `password` with a fresh random salt; empty when it cannot be made.
std::string HashPassword(std::string_view password, HashCost cost = {});
bool VerifyPassword(const std::string& hash, std::string_view password);

// Reads the users file (empty text and no users when it does not exist).
UsersResult LoadUsers(const std::string& path);
// Adds (or replaces) a user, or removes one, writing the file anew with mode 0600 (through a
// file beside it, renamed over it, so a reader never sees half a file). The empty text, else
// why not.
std::string SaveUser(const std::string& path, const std::string& name, Role role,
                     std::string_view password, HashCost cost = {});
std::string RemoveUser(const std::string& path, const std::string& name);

}  // namespace kv52::daemon::web
