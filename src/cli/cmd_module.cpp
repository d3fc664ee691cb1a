// restart and reset-comm: one write of the value the module requires (the default, or the
// one the user set from the module's manual).
#include "cli/commands.h"

namespace kv52::cli {

namespace {

int Command(Context& c, std::uint16_t reg, std::uint16_t value, const char* done) {
    NeedPositionals(c.args, 0);
    Opened o = Open(c.env, c.args, c.settings);
    if (!o.session) return o.code;
    SayCommandValue(c.env, c.settings, reg);
    const Reply r = o.session->module().command(reg, value);
    if (r.outcome != Outcome::Ok) return o.session->fail(r);
    o.session->noteBroadcast(r);
    c.out.record({Field{"ok", done, true}});
    return kExitOk;
}

}  // namespace

int RunRestart(Context& c) {
    return Command(c, regs::kRestart, c.settings.commands.restart, "ok");
}

int RunResetComm(Context& c) {
    return Command(c, regs::kCommReset, c.settings.commands.commReset, "复位成功");
}

}  // namespace kv52::cli
