/*
 * Lets the base style draw push buttons and tool buttons, then draws a rectangle in the active
 * palette's highlight colour over any of them whose option state has focus. Every other control is
 * drawn by the base style unchanged.
 */
#include "focus_style.h"

#include <QPainter>
#include <QStyleOption>

namespace brv::gui {

namespace {

void drawRing(const QStyleOption* option, QPainter* painter)
{
    // No focus, no ring: the base drawing stands alone.
    if (!(option->state & QStyle::State_HasFocus))
        return;
    // Saving and restoring keeps this pen, brush and hint from leaking into later drawing with the
    // same painter.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    QPen pen(option->palette.color(QPalette::Active, QPalette::Highlight));
    pen.setWidth(kFocusRingWidth);
    pen.setJoinStyle(Qt::MiterJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // Inside the widget's own rectangle: nothing outside it is repainted.
    const int inset = kFocusRingWidth / 2;
    // With a width of 2 the inset is 1, so the rectangle shrinks by 1 at the left and top and by 2
    // at the right and bottom.
    painter->drawRect(option->rect.adjusted(inset, inset, -inset - 1, -inset - 1));
    painter->restore();
}

} // namespace

void CFocusStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                              const QWidget* widget) const
{
    QProxyStyle::drawControl(element, option, painter, widget);
    if (element == CE_PushButton)
        drawRing(option, painter);
}

void CFocusStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                     QPainter* painter, const QWidget* widget) const
{
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    if (control == CC_ToolButton)
        drawRing(option, painter);
}

} // namespace brv::gui
