/*
 * Binds a read-only QTextEdit to one field. The inner Link calls Reload on every dataset event
 * except a record change to another field. Reload reads the field through a BLOB stream, or
 * AsString when no stream is made, and converts the bytes with FromEngineText.
 */
#include "components/qt/memo_text_binding.h"

#include <QTextEdit>

#include "components/framework/data_source.h"
#include "components/framework/dataset.h"
#include "components/framework/db_errors.h"
#include "components/framework/streams.h"
#include "components/qt/engine_text.h"

namespace kelpar {

class TMemoTextBinding::Link : public TDataLink {
public:
    explicit Link(TMemoTextBinding& binding) : binding_(binding) {}

protected:
    void ActiveChanged() override { binding_.Reload(); }
    void DataSetChanged() override { binding_.Reload(); }
    void DataSetScrolled(int) override { binding_.Reload(); }
    void LayoutChanged() override { binding_.Reload(); }
    void RecordChanged(TField* field) override {
        if (!field || SameText(field->FieldName(), binding_.fieldName_)) binding_.Reload();
    }

private:
    TMemoTextBinding& binding_;
};

TMemoTextBinding::TMemoTextBinding(QTextEdit* view, QObject* parent)
    : QObject(parent), view_(view), link_(std::make_unique<Link>(*this)) {
    // The binding only displays, so the view is made read-only here.
    if (view_) view_->setReadOnly(true);
}

TMemoTextBinding::~TMemoTextBinding() { link_.reset(); }

void TMemoTextBinding::SetDataSource(TDataSource* source) {
    link_->SetDataSource(source);
    Reload();
}

void TMemoTextBinding::SetFieldName(const std::string& name) {
    fieldName_ = name;
    Reload();
}

void TMemoTextBinding::Reload() {
    // view_ is a QPointer, so it is null once the text edit has been destroyed and Reload then
    // does nothing.
    if (!view_) return;
    TDataSet* ds = link_ ? link_->DataSet() : nullptr;
    TField* field = ds && link_->Active() ? ds->FindField(fieldName_) : nullptr;
    // No field, no active dataset or no record each leave the view empty.
    if (!field || ds->IsEmpty()) {
        view_->clear();
        return;
    }
    std::string text;
    try {
        std::unique_ptr<TBlobStream> stream = ds->CreateBlobStream(field, bmRead);
        if (stream) text = stream->ReadAll();
        else text = field->AsString();
    } catch (...) {
        // A record that cannot be read shows nothing; the error goes to the
        // application's handler, as an event handler's would.
        view_->clear();
        HandleApplicationException();
        return;
    }
    // loads_ counts only successful reads; a cleared view or an error leaves it unchanged.
    ++loads_;
    view_->setPlainText(FromEngineText(text));
}

}  // namespace kelpar
