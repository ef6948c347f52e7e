/*
 * Presents a flat source table as a fixed three-column grid. FindColumns looks up, by horizontal
 * header text, which source column feeds each grid column and stores it in source_columns_;
 * mapToSource, mapFromSource and data all go through that array. Proxy rows equal source rows, so
 * top-level insertions and removals are passed on as such, while any column, layout, move, reset
 * or horizontal header change becomes a reset of this model that reruns FindColumns. Byte-array
 * cells are decoded under the language set by SetLanguageId, and the vertical header marks the row
 * set by SetIndicatorRow.
 */
#include "app/forms/book_grid_model.h"

#include <QByteArray>

#include "app/forms/table_text.h"

namespace kelpar::reader {

// The whole switch runs inside one reset, so views never see old rows with the new source's
// columns. Disconnecting first drops every lambda connected to the previous source; otherwise its
// signals would still drive this model.
void TBookGridModel::setSourceModel(QAbstractItemModel* source) {
    beginResetModel();
    if (sourceModel()) disconnect(sourceModel(), nullptr, this, nullptr);
    QAbstractProxyModel::setSourceModel(source);
    if (source) {
        // Rows added or removed at the end map one to one; every other change
        // of the source's shape is a reset here, which keeps no stale index.
        connect(source, &QAbstractItemModel::rowsAboutToBeInserted, this,
                [this](const QModelIndex& parent, int first, int last) {
                    // Only top-level rows exist here, so child-row changes of a tree source are
                    // ignored. Row numbers pass through unchanged because a proxy row is its
                    // source row.
                    if (!parent.isValid()) beginInsertRows({}, first, last);
                });
        connect(source, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex& parent, int, int) {
                    if (!parent.isValid()) endInsertRows();
                });
        connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                [this](const QModelIndex& parent, int first, int last) {
                    if (!parent.isValid()) beginRemoveRows({}, first, last);
                });
        connect(source, &QAbstractItemModel::rowsRemoved, this,
                [this](const QModelIndex& parent, int, int) {
                    if (!parent.isValid()) endRemoveRows();
                });
        connect(source, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex& top_left, const QModelIndex& bottom_right) {
                    // Invalid corners give no row range. Otherwise the whole row span is refreshed
                    // across all three grid columns, because the changed source columns may feed
                    // any grid column or none.
                    if (!top_left.isValid() || !bottom_right.isValid()) return;
                    emit dataChanged(index(top_left.row(), 0),
                                     index(bottom_right.row(), kColumnCount - 1));
                });
        // The generic lambdas accept whatever arguments each signal passes, so one pair serves
        // signals with different signatures.
        auto about = [this](auto&&...) { SourceAboutToChange(); };
        auto changed = [this](auto&&...) { SourceChanged(); };
        connect(source, &QAbstractItemModel::modelAboutToBeReset, this, about);
        connect(source, &QAbstractItemModel::modelReset, this, changed);
        connect(source, &QAbstractItemModel::layoutAboutToBeChanged, this, about);
        connect(source, &QAbstractItemModel::layoutChanged, this, changed);
        connect(source, &QAbstractItemModel::columnsAboutToBeInserted, this, about);
        connect(source, &QAbstractItemModel::columnsInserted, this, changed);
        connect(source, &QAbstractItemModel::columnsAboutToBeRemoved, this, about);
        connect(source, &QAbstractItemModel::columnsRemoved, this, changed);
        connect(source, &QAbstractItemModel::rowsAboutToBeMoved, this, about);
        connect(source, &QAbstractItemModel::rowsMoved, this, changed);
        connect(source, &QAbstractItemModel::headerDataChanged, this,
                [this](Qt::Orientation orientation, int, int) {
                    // Only horizontal header text decides the mapping. A renamed field may move or
                    // drop a grid column, so the mapping is rebuilt inside a reset.
                    if (orientation != Qt::Horizontal) return;
                    SourceAboutToChange();
                    SourceChanged();
                });
    }
    // Done before endResetModel, so the first rows views read already map through the new source's
    // columns. The indicator is cleared because its row number belonged to the old source.
    FindColumns();
    indicator_row_ = -1;
    endResetModel();
}

void TBookGridModel::SourceAboutToChange() {
    // resetting_ pairs one beginResetModel with one endResetModel. A second about-to-change signal
    // before the matching changed signal opens no nested reset, and a changed signal with no open
    // reset does nothing.
    if (resetting_) return;
    resetting_ = true;
    beginResetModel();
}

void TBookGridModel::SourceChanged() {
    if (!resetting_) return;
    FindColumns();
    resetting_ = false;
    endResetModel();
}

void TBookGridModel::FindColumns() {
    // Example: source headers "ID", "Last Name", "AuthorFirstName" give {1, 2, -1}. "Last Name"
    // matches the surname's title, the first-name header matches by name, and Title stays -1, so
    // its cells come out empty. With no source, all three entries are -1.
    for (size_t i = 0; i < kColumnFields.size(); ++i)
        source_columns_[i] = FieldColumn(kColumnFields[i]);
}

void TBookGridModel::SetLanguageId(uint16_t language_id) {
    if (language_id == language_id_) return;
    language_id_ = language_id;
    // A new language changes how every byte cell reads, so the whole grid is reported changed.
    // With no rows, index(0, 0) would be invalid, hence the guard.
    if (rowCount() > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, kColumnCount - 1));
}

void TBookGridModel::SetIndicatorRow(int row) {
    if (row == indicator_row_) return;
    const int old_row = indicator_row_;
    indicator_row_ = row;
    const int rows = rowCount();
    // Both the old and the new row's header sections repaint. A row outside the current count,
    // such as -1 or a row of a shrunk table, emits nothing.
    if (old_row >= 0 && old_row < rows) emit headerDataChanged(Qt::Vertical, old_row, old_row);
    if (row >= 0 && row < rows) emit headerDataChanged(Qt::Vertical, row, row);
}

QString TBookGridModel::ColumnTitle(const QString& field_name) {
    // The match ignores case, so "authorsurname" also gets "Last Name". Any other field comes back
    // unchanged, so Title shows as "Title".
    if (field_name.compare(QLatin1String(kFieldAuthorSurname), Qt::CaseInsensitive) == 0)
        return QStringLiteral("Last Name");
    if (field_name.compare(QLatin1String(kFieldAuthorFirstName), Qt::CaseInsensitive) == 0)
        return QStringLiteral("First Name");
    return field_name;
}

int TBookGridModel::FieldColumn(const char* field_name) const {
    if (!sourceModel()) return -1;
    // Each header is compared, ignoring case, with both the raw field name and its grid title. The
    // first matching column wins, so a later duplicate header is never used.
    const QString name = QString::fromLatin1(field_name);
    const QString title = ColumnTitle(name);
    const int columns = sourceModel()->columnCount();
    for (int column = 0; column < columns; ++column) {
        const QString header =
            sourceModel()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
        if (header.compare(name, Qt::CaseInsensitive) == 0 ||
            header.compare(title, Qt::CaseInsensitive) == 0)
            return column;
    }
    return -1;
}

QModelIndex TBookGridModel::index(int row, int column, const QModelIndex& parent) const {
    // Only top-level cells inside the source's current row count and the three grid columns get an
    // index. Anything else yields an invalid index.
    if (parent.isValid() || row < 0 || row >= rowCount() || column < 0 || column >= kColumnCount)
        return {};
    return createIndex(row, column);
}

QModelIndex TBookGridModel::parent(const QModelIndex&) const { return {}; }

int TBookGridModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() || !sourceModel()) return 0;
    return sourceModel()->rowCount();
}

int TBookGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QModelIndex TBookGridModel::mapToSource(const QModelIndex& proxy) const {
    if (!proxy.isValid() || !sourceModel()) return {};
    // Cells made by index() have columns 0 to 2, so the array lookup stays in range. A -1 entry
    // yields an invalid source index, and data() then returns nothing for a field the source
    // lacks.
    const int column = source_columns_[static_cast<size_t>(proxy.column())];
    return column < 0 ? QModelIndex() : sourceModel()->index(proxy.row(), column);
}

QModelIndex TBookGridModel::mapFromSource(const QModelIndex& source) const {
    if (!source.isValid() || source.model() != sourceModel()) return {};
    // This is the reverse lookup through source_columns_, and source columns no grid column shows
    // map to nothing. Example: with {1, 2, -1}, source cell (5, 2) maps to grid cell (5, 1).
    for (int column = 0; column < kColumnCount; ++column)
        if (source_columns_[static_cast<size_t>(column)] == source.column())
            return index(source.row(), column);
    return {};
}

QVariant TBookGridModel::data(const QModelIndex& index, int role) const {
    const QModelIndex source = mapToSource(index);
    if (!source.isValid()) return {};
    QVariant value = source.data(role);
    // Only the text roles are converted. Other roles, and text roles already holding a QString,
    // pass through as the source gives them.
    if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::ToolTipRole) return value;
    // A QByteArray holds bytes in the table's code page, and language_id_ selects how
    // TableTextToUnicode decodes them.
    if (value.typeId() == QMetaType::QByteArray) {
        const QByteArray bytes = value.toByteArray();
        return TableTextToUnicode(language_id_, std::string_view(bytes.constData(),
                                                                 static_cast<size_t>(bytes.size())));
    }
    return value;
}

QVariant TBookGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal) {
        if (section < 0 || section >= kColumnCount) return {};
        // Titles come from the fixed field list, not the source header. The three titles therefore
        // stay the same with no source, or with a source lacking a field.
        if (role == Qt::DisplayRole)
            return ColumnTitle(QString::fromLatin1(kColumnFields[static_cast<size_t>(section)]));
        return {};
    }
    // The indicator column: a mark on the current record, nothing else.
    if (role == Qt::DisplayRole) return section == indicator_row_ ? QString(QChar(0x25B6)) : QString();
    // Centred, so the mark sits in the middle of the narrow header section.
    if (role == Qt::TextAlignmentRole) return int(Qt::AlignCenter);
    return {};
}

Qt::ItemFlags TBookGridModel::flags(const QModelIndex& index) const {
    // The grid never edits, whatever the table allows.
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

bool TBookGridModel::canFetchMore(const QModelIndex& parent) const {
    // Fetch requests go to the source's own top level. A source that loads in blocks then grows
    // the grid through rowsInserted, which is forwarded above.
    return !parent.isValid() && sourceModel() && sourceModel()->canFetchMore({});
}

void TBookGridModel::fetchMore(const QModelIndex& parent) {
    if (!parent.isValid() && sourceModel()) sourceModel()->fetchMore({});
}

}  // namespace kelpar::reader
