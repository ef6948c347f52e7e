// Scrolling the reader's grid from top to bottom, page by page, as a reader
// would, each page painted.
#pragma once

#include <cstdint>

#include <QApplication>
#include <QScrollBar>
#include <QTableView>

namespace kelpar::bench {

// The pages scrolled. At the end of the rows fetched so far the view asks
// for the next block when the bar moves there; a bar already there does not
// move, so the next block is asked for as the view would.
inline int64_t ScrollWholeGrid(QTableView* grid) {
    int64_t pages = 0;
    QScrollBar* bar = grid->verticalScrollBar();
    while (true) {
        const int before = bar->value();
        bar->setValue(before + bar->pageStep());
        if (bar->value() == before) {
            if (!grid->model()->canFetchMore({})) break;
            grid->model()->fetchMore({});
        }
        QApplication::processEvents();
        grid->viewport()->repaint();
        ++pages;
    }
    return pages;
}

}  // namespace kelpar::bench
