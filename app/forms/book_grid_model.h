// What the grid shows of the book table: always the three columns "Last
// Name" (`AuthorSurname`), "First Name" (`AuthorFirstName`) and "Title",
// like persistent grid columns, whatever else the table holds and also while
// it is closed; cells as Unicode (bytes are converted from the table's code
// page); the record indicator in the vertical header; nothing editable.
//
// The source is a flat table model whose horizontal header names each field
// (by its name, or by the title above). Rows come as the source fetches them:
// fetching more is passed through, so the source may read in blocks.
#pragma once

#include <array>
#include <cstdint>

#include <QAbstractProxyModel>
#include <QString>

namespace kelpar::reader {

inline constexpr const char* kFieldAuthorSurname = "AuthorSurname";
inline constexpr const char* kFieldAuthorFirstName = "AuthorFirstName";
inline constexpr const char* kFieldTitle = "Title";
inline constexpr const char* kFieldText = "TextKettril";

class TBookGridModel : public QAbstractProxyModel {
    Q_OBJECT

public:
    static constexpr int kColumnCount = 3;
    // The fields of the grid's columns, in order.
    static constexpr std::array<const char*, kColumnCount> kColumnFields = {
        kFieldAuthorSurname, kFieldAuthorFirstName, kFieldTitle};

    using QAbstractProxyModel::QAbstractProxyModel;

    void setSourceModel(QAbstractItemModel* source) override;

    void SetLanguageId(uint16_t language_id);
    // The row the indicator marks; -1 for none.
    void SetIndicatorRow(int row);
    int IndicatorRow() const { return indicator_row_; }

    // The source column of a field, found by the header text (the field
    // name, or its grid title); -1 when the source has none.
    int FieldColumn(const char* field_name) const;
    // The grid's title of a field: "Last Name", "First Name", else its name.
    static QString ColumnTitle(const QString& field_name);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QModelIndex mapToSource(const QModelIndex& proxy) const override;
    QModelIndex mapFromSource(const QModelIndex& source) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

private:
    void FindColumns();
    void SourceAboutToChange();
    void SourceChanged();

    std::array<int, kColumnCount> source_columns_{-1, -1, -1};
    uint16_t language_id_ = 0;
    int indicator_row_ = -1;
    bool resetting_ = false;
};

}  // namespace kelpar::reader
