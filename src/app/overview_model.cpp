/*
 * Presents the session's channels or module-wide values as an editable table. The model turns an
 * index into a session item and asks the session for text and state on each request, so whoever
 * changes the session elsewhere must call a refresh method before views repaint. Edits run the
 * other way: the delegate's editor hands text to setData, which turns it back into the session's
 * wording and lets the session accept or refuse it. Combo box or text field is decided by the
 * entries the model reports for the cell.
 */
#include "app/overview_model.h"

#include <QBrush>
#include <QColor>
#include <QComboBox>
#include <QLineEdit>

#include "app/translation.h"

namespace kv52 {

namespace {

// Texts from the toolkit-free session (messages, cell texts, list entries) in the window's
// language.
QString Q(const std::string& s) {
    return TrCore(s);
}

QColor StateColour(overview::CellState s) {
    using overview::CellState;
    switch (s) {
        case CellState::Edited:
            return QColor(255, 236, 150);  // yellow: changed, not yet written
        case CellState::Confirmed:
            return QColor(190, 235, 190);  // green: written and read back
        case CellState::Differs:
            return QColor(255, 200, 140);  // orange: the module holds something else
        case CellState::Failed:
            return QColor(245, 170, 170);  // red: the write failed
        default:
            // An invalid colour; data() answers it with an empty variant, so the view keeps its
            // normal background.
            return {};
    }
}

}  // namespace

OverviewTableModel::OverviewTableModel(overview::OverviewSession& session, Shape shape,
                                       QObject* parent)
    : QAbstractTableModel(parent), m_session(session), m_shape(shape) {}

// Rows and columns are cast straight to the session's enums, so their numeric order is the table
// order. The index must be valid; data(), setData() and flags() test that first.
overview::Item OverviewTableModel::item(const QModelIndex& index) const {
    if (m_shape == Shape::Module)
        return overview::ModuleItem(static_cast<overview::ModuleValue>(index.row()));
    return overview::ChannelItem(index.row(), static_cast<overview::Column>(index.column()));
}

void OverviewTableModel::refresh() {
    emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

// The channel temperatures fill column 0, so one range covers them; the module shape has a single
// temperature row. Announcing just these spares a repaint of the whole table on live updates.
void OverviewTableModel::refreshTemperatures() {
    if (m_shape == Shape::Channels) {
        emit dataChanged(index(0, 0), index(rowCount() - 1, 0));
    } else {
        const int row = static_cast<int>(overview::ModuleValue::ModuleTemp);
        emit dataChanged(index(row, 0), index(row, 0));
    }
}

int OverviewTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells of a flat table have no children.
    if (parent.isValid()) return 0;
    return m_shape == Shape::Channels ? overview::kChannels : overview::kModuleValues;
}

int OverviewTableModel::columnCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    return m_shape == Shape::Channels ? overview::kColumns : 1;
}

QString OverviewTableModel::StateText(const overview::Cell& c) {
    using overview::CellState;
    switch (c.state) {
        case CellState::Edited:
            return Tr("已修改，未写入");
        case CellState::Confirmed:
            return Tr("已写入并读回确认");
        // For these two states the session's own note carries the details, so it is shown instead
        // of a fixed phrase.
        case CellState::Differs:
        case CellState::Failed:
            return Q(c.note);
        default:
            return {};
    }
}

QVariant OverviewTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const overview::Item it = item(index);
    // State is looked up by register while the text below is looked up by item, so items with the
    // same register show the same colour and tooltip.
    const overview::Cell& c = m_session.cell(it.reg);
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            return Q(m_session.text(it));
        case Qt::BackgroundRole: {
            const QColor colour = StateColour(c.state);
            return colour.isValid() ? QVariant(QBrush(colour)) : QVariant();
        }
        case Qt::ToolTipRole:
        case Qt::AccessibleDescriptionRole:
            return StateText(c);
        case Qt::TextAlignmentRole:
            return QVariant(Qt::AlignCenter);
        case kEntriesRole: {
            QStringList entries;
            for (const auto& e : overview::PickableEntries(it.kind)) entries << Q(e);
            return entries;
        }
        default:
            return {};
    }
}

bool OverviewTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole) return false;
    const overview::Item it = item(index);
    const QString text = value.toString().trimmed();
    // Both sides are in the window's language here. Leaving an editor without a change stops at
    // this point, so the cell is not marked as edited.
    if (text == Q(m_session.text(it))) return false;
    // An entry picked from a translated list goes to the session as the session names it.
    const std::string refusal = m_session.edit(it, SourceOfShown(text).toStdString());
    // An empty string means the session took the edit; otherwise the refusal is passed on and the
    // cell keeps its earlier text.
    if (!refusal.empty()) {
        if (onRefused) onRefused(Q(refusal));
        return false;
    }
    emit dataChanged(index, index);
    return true;
}

Qt::ItemFlags OverviewTableModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (index.isValid() && item(index).writable) f |= Qt::ItemIsEditable;
    return f;
}

QVariant OverviewTableModel::headerData(int section, Qt::Orientation o, int role) const {
    if (role != Qt::DisplayRole) return QAbstractTableModel::headerData(section, o, role);
    if (m_shape == Shape::Channels) {
        // Sections count from 0: section 0 gives CH1 and section 31 gives CH32.
        if (o == Qt::Vertical) return QStringLiteral("CH%1").arg(section + 1);
        return TrCore(overview::kColumnCaptions[static_cast<std::size_t>(section)]);
    }
    if (o == Qt::Vertical)
        return TrCore(overview::kModuleCaptions[static_cast<std::size_t>(section)]);
    return Tr("模块");
}

QWidget* OverviewDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const {
    const QStringList entries = index.data(kEntriesRole).toStringList();
    // No entries means a typed number, which the standard editor handles.
    if (entries.isEmpty()) return QStyledItemDelegate::createEditor(parent, option, index);
    auto* box = new QComboBox(parent);
    box->addItems(entries);
    box->setAccessibleName(index.model()->headerData(index.column(), Qt::Horizontal).toString());
    return box;
}

void OverviewDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (auto* box = qobject_cast<QComboBox*>(editor)) {
        // A text outside the list makes findText return -1, which leaves the box without a
        // selection. setModelData() then writes nothing, so opening and closing the editor cannot
        // replace such a value with the first entry.
        box->setCurrentIndex(box->findText(index.data(Qt::EditRole).toString()));
        return;
    }
    QStyledItemDelegate::setEditorData(editor, index);
}

void OverviewDelegate::setModelData(QWidget* editor, QAbstractItemModel* model,
                                    const QModelIndex& index) const {
    if (auto* box = qobject_cast<QComboBox*>(editor)) {
        if (box->currentIndex() >= 0) model->setData(index, box->currentText(), Qt::EditRole);
        return;
    }
    QStyledItemDelegate::setModelData(editor, model, index);
}

}  // namespace kv52
