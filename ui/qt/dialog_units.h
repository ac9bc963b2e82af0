#pragma once
// Dialog units: the template's positions and sizes are in units of the
// dialog's font, as a dialog template's are, so the window keeps its
// proportions whatever font and resolution it meets.

#include <QFont>
#include <QRect>
#include <QSize>

class QDialog;

namespace quillon::qt {

// Pixels per 4 horizontal and per 8 vertical dialog units.
struct DialogBaseUnits {
    int x = 0;
    int y = 0;
};

// The average character width by the alphabet rule (rounded up) and the
// character height of the font.
DialogBaseUnits BaseUnitsOf(const QFont& font);

// Each edge converted on its own and rounded, so that neighbouring controls
// share an edge in pixels exactly when they share one in dialog units.
QRect DialogToPixels(const QRect& dialogUnits, DialogBaseUnits units);

// Sizes the dialog's client area by its dluSize property and places each
// direct child that has a dluRect property, in the dialog's own font.
void ApplyTemplateGeometry(QDialog& dialog);

}  // namespace quillon::qt
