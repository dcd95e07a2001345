#pragma once
// The application's style: the platform's own, with a focus ring around the button that has
// the keyboard focus. Some styles mark a focused button with a shade that is hard to see,
// and a keyboard user must always know which button Enter or Space will press.
#include <QProxyStyle>

namespace brv::gui {

class CFocusStyle : public QProxyStyle {
    Q_OBJECT
  public:
    using QProxyStyle::QProxyStyle;

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
};

// The ring's width in device-independent pixels.
inline constexpr int kFocusRingWidth = 2;

} // namespace brv::gui
