// kv52d: owns each configured line, polls its modules and publishes what it reads.
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "daemon/config.h"
#include "daemon/log.h"
#include "daemon/service.h"
#include "daemon/web/users.h"

namespace {

constexpr const char* kUsage =
    "usage: kv52d --config FILE [--log-level debug|info|warning|error]   run the service\n"
    "       kv52d --check-config FILE  check a configuration and exit (0: good)\n"
    "       kv52d --add-user NAME --users-file FILE [--role viewer|operator]\n"
    "                                  add a console user (or a new password); asks the\n"
    "                                  password twice, or reads two lines from stdin\n"
    "       kv52d --remove-user NAME --users-file FILE\n"
    "       kv52d --version | --help\n";

// One line of the password: from the terminal without echo, or a line of stdin.
bool ReadPassword(const char* prompt, std::string& out) {
    // With stdin piped there is no prompt and no terminal mode to change; the line is simply read.
    const bool tty = ::isatty(STDIN_FILENO) == 1;
    termios old{};
    if (tty) {
        std::cerr << prompt << std::flush;
        ::tcgetattr(STDIN_FILENO, &old);
        // Only ECHO is cleared, so the terminal still delivers whole lines with editing. TCSAFLUSH
        // also throws away anything typed before the prompt.
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // The result is kept rather than returned at once, because the terminal must get its old mode
    // back even when input ends early.
    const bool ok = static_cast<bool>(std::getline(std::cin, out));
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        // With echo off the user's Enter did not move the cursor, so the line is ended here.
        std::cerr << "\n";
    }
    // A line piped in with CRLF endings keeps its '\r' after getline; left in, it would become
    // part of the password.
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return ok;
}

// Edits the users file and returns the exit status: 0 when done, 1 when the change failed or the
// passwords were unusable, 2 for wrong arguments. main passes exactly one of add and remove.
int Users(const std::string& add, const std::string& remove, const std::string& file,
          const std::string& role) {
    namespace web = kv52::daemon::web;
    if (file.empty()) {
        std::cerr << "kv52d: --add-user and --remove-user need --users-file FILE\n";
        return 2;
    }
    if (!remove.empty()) {
        if (const std::string e = web::RemoveUser(file, remove); !e.empty()) {
            std::cerr << "kv52d: " << e << "\n";
            return 1;
        }
        std::cout << "kv52d: removed " << remove << " from " << file
                  << " (kv52d takes it on SIGHUP)\n";
        return 0;
    }
    // Role and name are checked before the password is asked, so a typing mistake on the command
    // line does not cost two prompts. Without --role the user becomes a viewer.
    const auto r = web::RoleOf(role.empty() ? "viewer" : role);
    if (!r) {
        std::cerr << "kv52d: --role must be viewer or operator\n";
        return 2;
    }
    if (!web::IsUserName(add)) {
        std::cerr << "kv52d: \"" << add << "\" is not a user name (letters, digits, ._@-)\n";
        return 2;
    }
    std::string first, second;
    // The || stops at the first failure: if the first line cannot be read, the second prompt is
    // not shown.
    if (!ReadPassword("password: ", first) || !ReadPassword("again: ", second)) {
        std::cerr << "kv52d: the password was not given twice\n";
        return 1;
    }
    if (first != second) {
        std::cerr << "kv52d: the two passwords differ; nothing changed\n";
        return 1;
    }
    if (first.empty()) {
        std::cerr << "kv52d: the password is empty; nothing changed\n";
        return 1;
    }
    const std::string e = web::SaveUser(file, add, *r, first);
    std::fill(first.begin(), first.end(), '\0');
    std::fill(second.begin(), second.end(), '\0');
    if (!e.empty()) {
        std::cerr << "kv52d: " << e << "\n";
        return 1;
    }
    std::cout << "kv52d: " << add << " (" << web::RoleName(*r) << ") in " << file
              << " (kv52d takes it on SIGHUP)\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string config;
    bool checkOnly = false;
    std::string addUser, removeUser, usersFile, role;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The conditional chain picks the string that takes the next argument, so a repeated
        // option keeps its last value. An option at the very end, with no value after it, falls
        // through to the "incomplete option" message below.
        if ((a == "--add-user" || a == "--remove-user" || a == "--users-file" || a == "--role") &&
            i + 1 < argc) {
            (a == "--add-user" ? addUser : a == "--remove-user" ? removeUser
                                         : a == "--users-file"  ? usersFile
                                                                : role) = argv[++i];
            continue;
        }
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--version") {
            std::cout << "kv52d " << KV52_VERSION << "\n";
            return 0;
        }
        // Takes effect during parsing, so the chosen level already holds while the configuration
        // is loaded and the service starts.
        if (a == "--log-level" && i + 1 < argc) {
            const std::string v = argv[++i];
            using kv52::daemon::Level;
            if (v == "debug")
                kv52::daemon::SetLogLevel(Level::Debug);
            else if (v == "info")
                kv52::daemon::SetLogLevel(Level::Info);
            else if (v == "warning")
                kv52::daemon::SetLogLevel(Level::Warning);
            else if (v == "error")
                kv52::daemon::SetLogLevel(Level::Error);
            else {
                std::cerr << "kv52d: --log-level must be debug, info, warning or error\n";
                return 2;
            }
            continue;
        }
        if ((a == "--config" || a == "--check-config") && i + 1 < argc) {
            // Once set, checkOnly stays set, while the path is the last one given: "--check-config
            // a --config b" checks b and does not start the service.
            checkOnly = checkOnly || a == "--check-config";
            config = argv[++i];
            continue;
        }
        std::cerr << "kv52d: unknown or incomplete option \"" << a << "\"\n" << kUsage;
        return 2;
    }
    // User commands are handled before the configuration is looked at, so they need no --config
    // and ignore one that is given. An empty name counts as not given.
    if (!addUser.empty() || !removeUser.empty()) {
        if (!addUser.empty() && !removeUser.empty()) {
            std::cerr << "kv52d: --add-user or --remove-user, not both\n";
            return 2;
        }
        return Users(addUser, removeUser, usersFile, role);
    }
    if (config.empty()) {
        std::cerr << "kv52d: no configuration given\n" << kUsage;
        return 2;
    }
    // Without a config there is only the list of errors; all of them are printed, so a file with
    // several mistakes can be corrected in one go.
    const kv52::daemon::ConfigResult r = kv52::daemon::LoadConfig(config);
    if (!r.config) {
        for (const auto& e : r.errors) std::cerr << "kv52d: " << e.text(config) << "\n";
        return 2;
    }
    if (checkOnly) {
        std::cout << config << ": good\n";
        return 0;
    }
    return kv52::daemon::RunService(config, *r.config);
}
