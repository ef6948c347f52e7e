#include "app/forms/book_grid_model.h"

#include <QByteArray>

#include "app/forms/table_text.h"

namespace kelpar::reader {

void TBookGridModel::SetLanguageId(uint16_t language_id) {
    if (language_id == language_id_) return;
    language_id_ = language_id;
    if (rowCount() > 0 && columnCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

void TBookGridModel::SetIndicatorRow(int row) {
    if (row == indicator_row_) return;
    const int old_row = indicator_row_;
    indicator_row_ = row;
    const int rows = rowCount();
    if (old_row >= 0 && old_row < rows) emit headerDataChanged(Qt::Vertical, old_row, old_row);
    if (row >= 0 && row < rows) emit headerDataChanged(Qt::Vertical, row, row);
}

QString TBookGridModel::ColumnTitle(const QString& field_name) {
    if (field_name.compare(QLatin1String(kFieldAuthorSurname), Qt::CaseInsensitive) == 0)
        return QStringLiteral("Last Name");
    if (field_name.compare(QLatin1String(kFieldAuthorFirstName), Qt::CaseInsensitive) == 0)
        return QStringLiteral("First Name");
    return field_name;
}

int TBookGridModel::FieldColumn(const char* field_name) const {
    if (!sourceModel()) return -1;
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

QVariant TBookGridModel::data(const QModelIndex& index, int role) const {
    QVariant value = QIdentityProxyModel::data(index, role);
    if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::ToolTipRole) return value;
    if (value.typeId() == QMetaType::QByteArray) {
        const QByteArray bytes = value.toByteArray();
        return TableTextToUnicode(language_id_, std::string_view(bytes.constData(),
                                                                 static_cast<size_t>(bytes.size())));
    }
    return value;
}

QVariant TBookGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Vertical) {
        // The indicator column: a mark on the current record, nothing else.
        if (role != Qt::DisplayRole) return QIdentityProxyModel::headerData(section, orientation, role);
        return section == indicator_row_ ? QString(QChar(0x25B6)) : QString();
    }
    const QVariant header = QIdentityProxyModel::headerData(section, orientation, role);
    if (role != Qt::DisplayRole) return header;
    return ColumnTitle(header.toString());
}

Qt::ItemFlags TBookGridModel::flags(const QModelIndex& index) const {
    // The grid never edits, whatever the table allows.
    return QIdentityProxyModel::flags(index) & ~Qt::ItemIsEditable;
}

}  // namespace kelpar::reader
