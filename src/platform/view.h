// The main window's controls as the handlers see them. Controls are found by their name
// (the widget's objectName): "CH1", "Slaveaddr", "bt", "txtMonitor" ...
#pragma once

#include <string>
#include <string_view>

namespace kv52 {

enum class MsgIcon { None, Information };

class IMainView {
public:
    virtual ~IMainView() = default;

    // Text boxes, and the edit text of a drop-down list.
    virtual std::string text(std::string_view control) const = 0;
    virtual void setText(std::string_view control, std::string_view text) = 0;

    // Drop-down lists: the selected entry, -1 for none. Selecting an index the list lacks
    // leaves the selection unchanged; -1 clears it.
    virtual int listIndex(std::string_view control) const = 0;
    virtual void setListIndex(std::string_view control, int index) = 0;
    virtual int listCount(std::string_view control) const = 0;
    virtual std::string listItem(std::string_view control, int index) const = 0;
    virtual void clearList(std::string_view control) = 0;
    // `tip` is shown as the entry's tooltip (the device path behind a port entry).
    virtual void addListItem(std::string_view control, std::string_view item,
                             std::string_view tip = {}) = 0;

    virtual void setEnabled(std::string_view control, bool enabled) = 0;
    virtual bool isEnabled(std::string_view control) const = 0;

    // A modal box with an OK button; an empty title means the application's title.
    virtual void messageBox(std::string_view text, MsgIcon icon, std::string_view title = {}) = 0;

    // The monitor box: append in constant time and keep the caret at the end; replace all.
    virtual void monitorAppend(std::string_view text) = 0;
    virtual void setMonitorText(std::string_view text) = 0;
    virtual std::string monitorText() const = 0;
};

// Per-user string settings found by section and key (the application name is the store's own).
class ISettingsStore {
public:
    virtual ~ISettingsStore() = default;
    virtual std::string value(std::string_view section, std::string_view key,
                              std::string_view defaultValue) const = 0;
    virtual void setValue(std::string_view section, std::string_view key, std::string_view value) = 0;
};

}  // namespace kv52
