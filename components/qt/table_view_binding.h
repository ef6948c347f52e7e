// Ties a QTableView to a dataset table model both ways: moving the view's
// current row moves the dataset, and the dataset's moves select the row.
#pragma once

class QTableView;

namespace kelpar {

class TDataSetTableModel;

// Sets the model on the view and connects the two current rows. The
// connections live as long as both objects.
void ConnectTableView(QTableView* view, TDataSetTableModel* model);

}  // namespace kelpar
