// Shows one memo field of a dataset's current record in a read-only text
// view, reloading it through a read-mode BLOB stream whenever the record
// changes. The binding owns its data link; the view stays the caller's.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <string>

class QTextEdit;

namespace kelpar {

class TDataSource;

class TMemoTextBinding : public QObject {
    Q_OBJECT

public:
    explicit TMemoTextBinding(QTextEdit* view, QObject* parent = nullptr);
    ~TMemoTextBinding() override;

    void SetDataSource(TDataSource* source);
    void SetFieldName(const std::string& name);
    const std::string& FieldName() const { return fieldName_; }
    // Times the text was read from the dataset (for tests and diagnostics).
    int Loads() const { return loads_; }

    // Reads the field again and shows it (an empty view without a record).
    void Reload();

private:
    class Link;

    QPointer<QTextEdit> view_;
    std::unique_ptr<Link> link_;
    std::string fieldName_;
    int loads_ = 0;
};

}  // namespace kelpar
