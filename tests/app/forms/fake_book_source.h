// A book table in memory behind the window's book-table interface: tables
// by full name (matched case-blind, "\" read as "/"), the folder kept from
// the last name that carried one, exactly as the table component splits it.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QByteArray>

#include "app/forms/book_source.h"
#include "engine/library/base/errors.h"

namespace kelpar::testing {

struct TFakeBook {
    std::string Surname;
    std::string FirstName;
    std::string Title;
    std::string Text;  // bytes in the table's code page
};

// The dataset's grid model as the window meets it: one column per field,
// the field name in the header, string cells as bytes.
class TFakeTableModel : public QAbstractTableModel {
public:
    void Reset(std::vector<std::vector<QVariant>> rows) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(kFields.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid()) return {};
        return rows_[static_cast<size_t>(index.row())][static_cast<size_t>(index.column())];
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
            return QString::fromLatin1(kFields[static_cast<size_t>(section)]);
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return QAbstractTableModel::flags(index) | Qt::ItemIsEditable;  // the table could edit
    }

    // The grid must pick its three columns out of these, in its own order.
    static constexpr std::array<const char*, 5> kFields = {"BookNo", "Title", "AuthorFirstName",
                                                           "AuthorSurname", "TextKettril"};

private:
    std::vector<std::vector<QVariant>> rows_;
};

class TFakeBookSource : public reader::TBookSource {
public:
    // Tables by full name with "/" separators.
    std::map<std::string, std::vector<TFakeBook>> Tables;
    uint16_t Language = 0;
    bool FailTextRead = false;
    bool Quiet = false;  // never signals a change of the current record

    std::vector<std::string> NamesSet;     // every SetTableName, as given
    std::vector<std::string> OpenedPaths;  // every table opened, as found
    int TextReads = 0;

    static std::string Normalise(std::string path) {
        std::replace(path.begin(), path.end(), '\\', '/');
        for (size_t at; (at = path.find("//")) != std::string::npos;) path.erase(at, 1);
        return path;
    }
    static std::string Folded(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
    std::string ResolvedName() const { return Normalise(folder_ + table_); }

    void Close() override {
        if (!active_) return;
        active_ = false;
        books_ = nullptr;
        model_.Reset({});
        SetCurrent(-1);
    }
    void SetTableName(const std::string& name) override {
        if (active_) throw std::logic_error("Cannot perform this operation on an open dataset");
        NamesSet.push_back(name);
        const size_t last = name.find_last_of("/\\:");
        if (last == std::string::npos) {
            table_ = name;
        } else {
            folder_ = name.substr(0, last + 1);
            table_ = name.substr(last + 1);
        }
    }
    void Open() override {
        const std::string wanted = Folded(ResolvedName());
        for (auto& [path, books] : Tables) {
            if (Folded(Normalise(path)) != wanted) continue;
            active_ = true;
            books_ = &books;
            OpenedPaths.push_back(path);
            std::vector<std::vector<QVariant>> rows;
            int number = 1;
            for (const TFakeBook& book : books)
                rows.push_back({number++, Bytes(book.Title), Bytes(book.FirstName),
                                Bytes(book.Surname), QStringLiteral("(MEMO)")});
            model_.Reset(std::move(rows));
            SetCurrent(books.empty() ? -1 : 0);
            return;
        }
        RaiseEngineError(KELPAR_OSENOENT, {}, {}, folder_, ResolvedName());
    }
    bool Active() const override { return active_; }
    QAbstractItemModel* Model() override { return &model_; }
    uint16_t LanguageId() const override { return Language; }
    void SetCurrentRow(int row) override {
        if (books_ && row >= 0 && row < static_cast<int>(books_->size())) SetCurrent(row);
    }
    int CurrentRow() const override { return current_; }
    std::string CurrentText() override {
        ++TextReads;
        if (FailTextRead) RaiseEngineError(KELPAR_OSENOENT, {}, {}, folder_, "text.blb");
        return books_ && current_ >= 0 ? (*books_)[static_cast<size_t>(current_)].Text
                                       : std::string();
    }

private:
    static QByteArray Bytes(const std::string& text) {
        return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    }
    void SetCurrent(int row) {
        if (row == current_) return;
        current_ = row;
        if (!Quiet) emit CurrentRowChanged(row);
    }

    TFakeTableModel model_;
    std::vector<TFakeBook>* books_ = nullptr;
    std::string folder_;
    std::string table_;
    bool active_ = false;
    int current_ = -1;
};

}  // namespace kelpar::testing
