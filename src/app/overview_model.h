// The overview's tables as Qt item models over the toolkit-free session: every cell is text a
// screen reader reads, its state (edited, confirmed, differing, failed) is its colour and its
// accessible description. Edits go to the session, which checks them against the main
// window's ranges; a refusal goes to `onRefused`.
#pragma once

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <functional>

#include "overview/overview_session.h"

namespace kv52 {

class OverviewTableModel final : public QAbstractTableModel {
  public:
    // Channels: 32 rows "CH1".."CH32" by the 7 value columns. Module: the 6 module-wide values
    // as rows of one column.
    enum class Shape { Channels, Module };

    OverviewTableModel(overview::OverviewSession& session, Shape shape, QObject* parent);

    overview::Item item(const QModelIndex& index) const;
    // Everything may have changed: cells are re-read from the session.
    void refresh();
    // Only the live temperatures changed.
    void refreshTemperatures();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;

    std::function<void(const QString&)> onRefused;

    // Words for a cell's state, as its tooltip and accessible description.
    static QString StateText(const overview::Cell& c);

  private:
    overview::OverviewSession& m_session;
    Shape m_shape;
};

// Type, enable and the module's lists are picked from their entries; numbers are typed.
class OverviewDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;
};

// Role that carries a cell's list entries (a QStringList, empty for typed numbers).
inline constexpr int kEntriesRole = Qt::UserRole + 1;

}  // namespace kv52
