// The about box: a banner, the program's name and what it is, the engine's
// version, and an OK button.
#pragma once

#include <QDialog>

class QPushButton;

namespace kelpar::reader {

class TFormAbout : public QDialog {
    Q_OBJECT

public:
    explicit TFormAbout(QWidget* parent = nullptr);
    QPushButton* ButtonOK = nullptr;
};

}  // namespace kelpar::reader
