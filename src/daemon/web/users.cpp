/*
 * Reads, checks and rewrites the console's user file, and makes and checks the password hashes in
 * it. A change runs load, edit in memory, write anew: SaveUser() and RemoveUser() parse the whole
 * file first and stop at any error, so a file with a bad line is not overwritten. Nothing is
 * cached between calls; the file itself is the only state.
 */
#include "daemon/web/users.h"

#include <argon2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace kv52::daemon::web {

const char* RoleName(Role r) {
    return r == Role::Operator ? "operator" : "viewer";
}

std::optional<Role> RoleOf(std::string_view name) {
    if (name == "viewer") return Role::Viewer;
    if (name == "operator") return Role::Operator;
    return std::nullopt;
}

bool IsUserName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    // ':' and '#' stay out because the file splits its lines at ':' and skips those that start
    // with '#'. The cast is needed since isalnum is undefined for a negative char.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
              c == '@'))
            return false;
    return true;
}

// On an error `users` still holds the entries before the bad line, so a caller must look at
// `error` first. A name given twice keeps its later line.
UsersResult ParseUsers(std::string_view text) {
    UsersResult r;
    int n = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Blank and comment lines count too, so the number in an error matches the one an editor
        // shows.
        ++n;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const auto a = line.find(':');
        // A missing first colon carries over into `b`, so one test covers both. In
        // "ann:viewer:$argon2id$..." a is 3 and b is 10; the rest of the line is the hash.
        const auto b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) {
            r.error = "line " + std::to_string(n) + ": not NAME:ROLE:HASH";
            return r;
        }
        const std::string name(line.substr(0, a));
        const auto role = RoleOf(line.substr(a + 1, b - a - 1));
        const std::string hash(line.substr(b + 1));
        if (!IsUserName(name) || !role || hash.rfind("$argon2id$", 0) != 0) {
            r.error = "line " + std::to_string(n) +
                      ": not NAME:ROLE:HASH (a name of letters, digits and ._@-, the role viewer "
                      "or operator, an argon2id hash)";
            return r;
        }
        r.users[name] = {*role, hash};
    }
    return r;
}

// Users carries no comments or blank lines, so a save drops those of the old file and writes the
// entries in name order.
std::string RenderUsers(const Users& users) {
    std::string s = "# kv52d console users: NAME:ROLE:HASH (kv52d --add-user / --remove-user)\n";
    for (const auto& [name, u] : users) s += name + ":" + RoleName(u.role) + ":" + u.hash + "\n";
    return s;
}

std::string HashPassword(std::string_view password, HashCost cost) {
    std::array<unsigned char, 16> salt{};
    std::random_device rd;  // the system's entropy source
    for (auto& b : salt) b = static_cast<unsigned char>(rd());
    constexpr std::size_t kHashLen = 32;
    // The cost, salt and hash lengths here must match the call below, or the buffer may be too
    // short for the encoded text and its closing NUL.
    const std::size_t len = argon2_encodedlen(cost.passes, cost.memoryKiB, 1, salt.size(),
                                              kHashLen, Argon2_id);
    std::vector<char> out(len);
    if (argon2id_hash_encoded(cost.passes, cost.memoryKiB, 1, password.data(), password.size(),
                              salt.data(), salt.size(), kHashLen, out.data(),
                              out.size()) != ARGON2_OK)
        return {};
    return std::string(out.data());
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
    // The cost and the salt are read from the encoded hash, so hashes made with another HashCost
    // still verify. A malformed hash gives an error code and therefore false.
    return argon2id_verify(hash.c_str(), password.data(), password.size()) == ARGON2_OK;
}

UsersResult LoadUsers(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        UsersResult r;
        if (errno != ENOENT) r.error = "cannot be read: " + std::string(std::strerror(errno));
        return r;
    }
    std::ostringstream s;
    s << in.rdbuf();
    return ParseUsers(s.str());
}

namespace {

std::string Write(const std::string& path, const Users& users) {
    const std::string tmp = path + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return tmp + ": " + std::strerror(errno);
    ::fchmod(fd, 0600);  // whatever the umask
    const std::string text = RenderUsers(users);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The text is taken before close and unlink, which may change errno.
            const std::string e = std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return tmp + ": " + e;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return tmp + ": " + std::strerror(errno);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string e = std::strerror(errno);
        ::unlink(tmp.c_str());
        return path + ": " + e;
    }
    return {};
}

}  // namespace

std::string SaveUser(const std::string& path, const std::string& name, Role role,
                     std::string_view password, HashCost cost) {
    if (!IsUserName(name)) return "\"" + name + "\" is not a user name (letters, digits, ._@-)";
    if (password.empty()) return "the password is empty";
    // A file that does not exist loads as no users, so the first save creates it.
    UsersResult r = LoadUsers(path);
    if (!r.error.empty()) return path + ": " + r.error;
    std::string hash = HashPassword(password, cost);
    if (hash.empty()) return "the password could not be hashed";
    r.users[name] = {role, std::move(hash)};
    return Write(path, r.users);
}

std::string RemoveUser(const std::string& path, const std::string& name) {
    UsersResult r = LoadUsers(path);
    if (!r.error.empty()) return path + ": " + r.error;
    if (r.users.erase(name) == 0) return path + " has no user \"" + name + "\"";
    return Write(path, r.users);
}

}  // namespace kv52::daemon::web
