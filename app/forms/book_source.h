// The one book table the main window shows, as the window needs it: the
// table component with its data source, seen from the application.
//
// The window drives it exactly as it would drive the table component: close,
// set the table name, open. The name set may carry a folder ("/books/a_book.dat"
// or "c:\books\a_book.dat"): the folder part (up to the last "/", "\" or ":")
// becomes the database folder and the rest the table name; a later bare name
// keeps that folder. Failures are exceptions (the engine's error for a
// missing table); the window routes them to the application's handler.
#pragma once

#include <cstdint>
#include <string>

#include <QObject>

class QAbstractItemModel;

namespace kelpar::reader {

class TBookSource : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~TBookSource() override = default;

    virtual void Close() = 0;
    // Only while closed.
    virtual void SetTableName(const std::string& name) = 0;
    // Opens the table on its primary index and makes its first record (if
    // any) current. A failure leaves the table closed.
    virtual void Open() = 0;
    virtual bool Active() const = 0;

    // The grid's rows: one per record in the table's order, one column per
    // field, the horizontal header's display text being the field's name (or
    // its title). Cells hold a QString (already Unicode) or a QByteArray
    // (bytes in the table's code page). Empty while closed. The model lives
    // as long as the source.
    virtual QAbstractItemModel* Model() = 0;
    // The table's language identifier, which gives its code page.
    virtual uint16_t LanguageId() const = 0;

    // The grid moved to a row: it becomes the current record.
    virtual void SetCurrentRow(int row) = 0;
    // The current record's row; -1 when there is none.
    virtual int CurrentRow() const = 0;
    // The memo "TextKettril" of the current record, as stored (bytes in the
    // table's code page); empty without a current record.
    virtual std::string CurrentText() = 0;

signals:
    // The current record changed (to -1 when there is none, as after Close):
    // the pane reloads only on this.
    void CurrentRowChanged(int row);
};

}  // namespace kelpar::reader
