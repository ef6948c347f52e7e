// What the grid shows of the book table's model: cells as Unicode (bytes are
// converted from the table's code page), the author columns titled "Last
// Name" and "First Name", and the row indicator in the vertical header.
// Which columns the grid shows, and in which order, is the grid's business
// (FieldColumn finds them).
#pragma once

#include <cstdint>

#include <QIdentityProxyModel>
#include <QString>

namespace kelpar::reader {

inline constexpr const char* kFieldAuthorSurname = "AuthorSurname";
inline constexpr const char* kFieldAuthorFirstName = "AuthorFirstName";
inline constexpr const char* kFieldTitle = "Title";
inline constexpr const char* kFieldText = "TextKettril";

class TBookGridModel : public QIdentityProxyModel {
    Q_OBJECT

public:
    using QIdentityProxyModel::QIdentityProxyModel;

    void SetLanguageId(uint16_t language_id);
    // The row the indicator marks; -1 for none.
    void SetIndicatorRow(int row);
    int IndicatorRow() const { return indicator_row_; }

    // The column of a field, found by the source's header text (the field
    // name, or the title the grid gives it); -1 when the table has none.
    int FieldColumn(const char* field_name) const;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The grid's title of a field: "Last Name", "First Name", else its name.
    static QString ColumnTitle(const QString& field_name);

private:
    uint16_t language_id_ = 0;
    int indicator_row_ = -1;
};

}  // namespace kelpar::reader
