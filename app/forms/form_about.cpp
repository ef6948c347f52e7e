/*
 * Builds the about dialog entirely in code. A TBanner widget paints a gradient band with the
 * application title, three labels give the title, a description and the engine version, and a
 * default OK button accepts the dialog.
 */
#include "app/forms/form_about.h"

#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/forms/reader_application.h"

namespace kelpar::reader {
namespace {

inline constexpr const char* kEngineVersionText = "3.03";

// A banner drawn in code, so the program carries no picture files: the
// name on a band of leaf greens.
class TBanner : public QWidget {
public:
    // The fixed height makes the band; its width follows the dialog's fixed width of 320.
    explicit TBanner(QWidget* parent) : QWidget(parent) { setFixedHeight(72); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The gradient runs from the top-left corner to the bottom-right corner. It is rebuilt on
        // each paint, so it follows the widget's current size.
        QLinearGradient band(0, 0, width(), height());
        band.setColorAt(0.0, QColor(0x1F, 0x5E, 0x3A));
        band.setColorAt(1.0, QColor(0x7F, 0xB0, 0x69));
        painter.fillRect(rect(), band);
        painter.setPen(QColor(0xF4, 0xF1, 0xE4));
        QFont font = painter.font();
        // The title is drawn at 2.2 times the inherited font size. The 16-pixel inset on both
        // sides keeps it off the band's edges.
        font.setPointSizeF(font.pointSizeF() * 2.2);
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(rect().adjusted(16, 0, -16, 0), Qt::AlignVCenter | Qt::AlignLeft,
                         QString::fromUtf8(kApplicationTitle));
    }
};

}  // namespace

TFormAbout::TFormAbout(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("About %1").arg(QString::fromUtf8(kApplicationTitle)));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new TBanner(this));
    auto* name = new QLabel(QStringLiteral("<b>%1</b>").arg(QString::fromUtf8(kApplicationTitle)), this);
    auto* what = new QLabel(QStringLiteral("A reader for the book tables."), this);
    auto* engine = new QLabel(
        QStringLiteral("KELPAR engine %1").arg(QString::fromLatin1(kEngineVersionText)), this);
    layout->addWidget(name);
    layout->addWidget(what);
    layout->addWidget(engine);
    ButtonOK = new QPushButton(QStringLiteral("OK"), this);
    // Making OK the default button lets Enter close the box through accept.
    ButtonOK->setDefault(true);
    connect(ButtonOK, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ButtonOK, 0, Qt::AlignRight);
    setFixedWidth(320);
}

}  // namespace kelpar::reader
