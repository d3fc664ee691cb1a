// A fake main window for handler tests: named text fields and lists, recorded message boxes
// (answered at once, as a user pressing OK), and the monitor text.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/view.h"

namespace kv52::test {

struct Shown {
    std::string text;
    MsgIcon icon;
    std::string title;
};

// A control's name belongs in either texts or lists. text() looks in texts first but setText()
// looks in lists first, so a list must be defined before it is written to: otherwise the text
// lands in texts and goes on hiding the list from text().
class FakeView : public IMainView {
public:
    // items and tips run in parallel. An index of -1 means nothing is selected, and only then does
    // text() return editText.
    struct List {
        std::vector<std::string> items;
        std::vector<std::string> tips;
        int index = -1;
        std::string editText;  // editable lists only
    };

    std::map<std::string, std::string, std::less<>> texts;
    std::map<std::string, List, std::less<>> lists;
    std::map<std::string, bool, std::less<>> enabled;
    std::vector<Shown> boxes;
    std::string monitor;
    int monitorWrites = 0;  // how many times the monitor text was written, any way
    std::function<void(std::string_view)> onListChanged;  // e.g. to apply the `bt` guard

    // Replaces items, tips and selection but keeps editText, and doesn't call onListChanged. index
    // must be -1 or a valid position, because text() uses it as it stands.
    void defineList(std::string_view name, std::vector<std::string> items, int index = -1) {
        auto& l = lists[std::string(name)];
        l.items = std::move(items);
        l.tips.assign(l.items.size(), {});
        l.index = index;
    }

    std::string text(std::string_view c) const override {
        if (auto it = texts.find(c); it != texts.end()) return it->second;
        if (auto it = lists.find(c); it != lists.end()) {
            const auto& l = it->second;
            if (l.index >= 0) return l.items[static_cast<std::size_t>(l.index)];
            return l.editText;
        }
        return {};
    }
    void setText(std::string_view c, std::string_view t) override {
        if (auto it = lists.find(c); it != lists.end()) {
            it->second.editText = std::string(t);
            it->second.index = -1;
            // The loop runs to the end, so among equal items the last one is selected: writing 不支持
            // to bt gives index 1, not 0. With no match the index stays -1 and text() returns what
            // was written. onListChanged isn't called.
            for (std::size_t i = 0; i < it->second.items.size(); ++i)
                if (it->second.items[i] == t) it->second.index = static_cast<int>(i);
            return;
        }
        texts[std::string(c)] = std::string(t);
    }
    int listIndex(std::string_view c) const override {
        auto it = lists.find(c);
        return it == lists.end() ? -1 : it->second.index;
    }
    void setListIndex(std::string_view c, int index) override {
        auto it = lists.find(c);
        if (it == lists.end()) return;
        // An index out of range is dropped: the selection stays and onListChanged isn't called.
        if (index < -1 || index >= static_cast<int>(it->second.items.size())) return;
        it->second.index = index;
        if (index == -1) it->second.editText.clear();
        // Called last, so the callback already sees the new selection, and called even when the
        // index didn't change. A callback that sets an index itself comes back through here.
        if (onListChanged) onListChanged(c);
    }
    int listCount(std::string_view c) const override {
        auto it = lists.find(c);
        return it == lists.end() ? 0 : static_cast<int>(it->second.items.size());
    }
    std::string listItem(std::string_view c, int index) const override {
        auto it = lists.find(c);
        if (it == lists.end() || index < 0 || index >= static_cast<int>(it->second.items.size()))
            return {};
        return it->second.items[static_cast<std::size_t>(index)];
    }
    void clearList(std::string_view c) override {
        // Makes the list if the name is new. editText survives, so text() returns it once the
        // selection is gone.
        auto& l = lists[std::string(c)];
        l.items.clear();
        l.tips.clear();
        l.index = -1;
    }
    void addListItem(std::string_view c, std::string_view item, std::string_view tip) override {
        auto& l = lists[std::string(c)];
        l.items.emplace_back(item);
        l.tips.emplace_back(tip);
    }
    void setEnabled(std::string_view c, bool on) override { enabled[std::string(c)] = on; }
    bool isEnabled(std::string_view c) const override {
        auto it = enabled.find(c);
        // A control that was never switched counts as enabled.
        return it == enabled.end() ? true : it->second;
    }
    void messageBox(std::string_view t, MsgIcon icon, std::string_view title) override {
        boxes.push_back({std::string(t), icon, std::string(title)});
    }
    void monitorAppend(std::string_view t) override {
        monitor += t;
        ++monitorWrites;
    }
    void setMonitorText(std::string_view t) override {
        monitor = std::string(t);
        ++monitorWrites;
    }
    std::string monitorText() const override { return monitor; }
};

// The window's controls with their entries and initial texts, as the window creates them.
inline void DefineMainWindowControls(FakeView& v) {
    v.texts = {{"Slaveaddr", "0"}, {"CH1", ""},       {"just1", "0"},        {"Array_Rp", ""},
               {"Array_Bx", ""},   {"resistance", ""}, {"fhGPRSaddr", ""},   {"random_ID", ""},
               {"NtcTemp", ""}};
    std::vector<std::string> ch;
    for (int i = 1; i <= 32; ++i) ch.push_back("CH" + std::to_string(i));
    v.defineList("CHx", ch);
    v.defineList("ComboPort", {});
    v.defineList("Combt", {"300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "43000",
                           "56000", "57600", "115200"});
    v.defineList("StopBit", {"1", "2"});
    v.defineList("Parity", {"None", "Odd", "Even"});
    v.defineList("Array_type_CH1", {"PT100", "PT1000", "RES", "NTC"});
    // This isn't one of the items, so the index stays -1 and text() returns it until an entry is
    // selected.
    v.lists["Array_type_CH1"].editText = "请选择";
    // With two equal entries in front, the rates sit at the same positions as in Combt: 9600 is
    // index 5 in both.
    v.defineList("bt", {"不支持", "不支持", "1200", "2400", "4800", "9600", "19200", "38400", "43000",
                        "56000", "57600", "115200"});
    v.defineList("usart_stop", {"1.0", "1.5", "2.0"});
    v.defineList("usart_PS", {"NONE", "ODD", "EVEN"});
    v.defineList("CH_EN", {"关闭", "开启"});
    // Set directly and not through setMonitorText(), so this initial text doesn't add to
    // monitorWrites.
    v.monitor = "本软件不支持43000波特率\r\n";
}

// Settings kept in memory.
class MemorySettings : public ISettingsStore {
public:
    std::map<std::string, std::string> values;  // "Section/Key" -> value
    std::string value(std::string_view s, std::string_view k, std::string_view def) const override {
        auto it = values.find(std::string(s) + "/" + std::string(k));
        // The default is used only when the key is absent; a stored empty value comes back empty.
        return it == values.end() ? std::string(def) : it->second;
    }
    void setValue(std::string_view s, std::string_view k, std::string_view v) override {
        values[std::string(s) + "/" + std::string(k)] = std::string(v);
    }
};

}  // namespace kv52::test
