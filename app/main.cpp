// The reader's program block.
#include <QStandardItemModel>

#include "app/forms/book_source.h"
#include "app/forms/program_main.h"
#include "platform/database_error.h"

namespace {

using kelpar::reader::TBookSource;

// Stands where the table component plugs in (see TBookSource): until it is
// linked into this program, every table fails to open with a plain message,
// so the window can still be seen and tried.
class TNoTableComponent : public TBookSource {
public:
    void Close() override {
        if (!active_) return;
        active_ = false;
        emit CurrentRowChanged(-1);
    }
    void SetTableName(const std::string& name) override { name_ = name; }
    void Open() override {
        throw kelpar::EDatabaseError("Cannot open table '" + name_ +
                                     "': this build of Verdanthe has no table component.");
    }
    bool Active() const override { return active_; }
    QAbstractItemModel* Model() override { return &model_; }
    uint16_t LanguageId() const override { return 0; }
    void SetCurrentRow(int) override {}
    int CurrentRow() const override { return -1; }
    std::string CurrentText() override { return {}; }

private:
    QStandardItemModel model_;
    std::string name_;
    bool active_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    return kelpar::reader::ProgramMain(argc, argv, [] { return new TNoTableComponent; });
}
