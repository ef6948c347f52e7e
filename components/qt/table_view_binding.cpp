/*
 * Connects the view's current row and the model's current row in both directions, each side
 * comparing with the other's row first so that one move does not bounce back.
 */
#include "components/qt/table_view_binding.h"

#include <QItemSelectionModel>
#include <QTableView>

#include "components/qt/dataset_table_model.h"

namespace kelpar {

void ConnectTableView(QTableView* view, TDataSetTableModel* model) {
    view->setModel(model);
    QObject::connect(view->selectionModel(), &QItemSelectionModel::currentRowChanged, model,
                     [model](const QModelIndex& current, const QModelIndex&) {
                         // Comparing with CurrentRow keeps a selection change made by the model's
                         // own signal from moving the dataset again.
                         if (current.isValid() && current.row() != model->CurrentRow()) {
                             model->SetCurrentRow(current.row());
                         }
                     });
    QObject::connect(model, &TDataSetTableModel::CurrentRowChanged, view, [view, model](int row) {
        QItemSelectionModel* selection = view->selectionModel();
        if (row < 0 || !selection || selection->currentIndex().row() == row) return;
        // The current column is kept; with no current index it is -1 and becomes 0.
        const int column = std::max(selection->currentIndex().column(), 0);
        selection->setCurrentIndex(model->index(row, column),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        view->scrollTo(model->index(row, column));
    });
}

}  // namespace kelpar
