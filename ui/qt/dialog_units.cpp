/*
 * Measures the dialog's font to get its base units, then scales the dluSize and dluRect properties
 * of a dialog and its children to pixels.
 */
#include "ui/qt/dialog_units.h"

#include <QDialog>
#include <QFontMetrics>
#include <QString>
#include <QVariant>
#include <QWidget>

namespace quillon::qt {
namespace {

// Rounded half up, as the system conversion that dialog units come from rounds.
int MulDiv(int a, int b, int c) {
    // Adding c / 2 rounds: 3 * 6 / 4 gives (18 + 2) / 4 = 5. The product is 64-bit so that it
    // cannot overflow.
    return static_cast<int>((static_cast<long long>(a) * b + c / 2) / c);
}

}  // namespace

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int alphabet = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // 52 letters, rounded up: a width of 364 gives 7, 365 gives 8.
    return {(alphabet + 51) / 52, metrics.height()};
}

QRect DialogToPixels(const QRect& dialogUnits, DialogBaseUnits units) {
    const int left = MulDiv(dialogUnits.x(), units.x, 4);
    const int top = MulDiv(dialogUnits.y(), units.y, 8);
    // With units.x 6, x 1 and width 1 the edges fall at 2 and 3; the width converted alone would
    // be 2 and overlap the neighbour.
    const int right = MulDiv(dialogUnits.x() + dialogUnits.width(), units.x, 4);
    const int bottom = MulDiv(dialogUnits.y() + dialogUnits.height(), units.y, 8);
    return {left, top, right - left, bottom - top};
}

void ApplyTemplateGeometry(QDialog& dialog) {
    const DialogBaseUnits units = BaseUnitsOf(dialog.font());
    const QSize client = dialog.property("dluSize").toSize();
    dialog.setFixedSize(DialogToPixels(QRect(QPoint(0, 0), client), units).size());
    // Direct children only, since setGeometry is relative to the parent.
    for (QWidget* control : dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        const QVariant rect = control->property("dluRect");
        if (rect.isValid()) {
            control->setGeometry(DialogToPixels(rect.toRect(), units));
        }
    }
}

}  // namespace quillon::qt
