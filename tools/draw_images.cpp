// Draws the application's artwork into res/images: the logo (logo.ico, several sizes), the
// picture of the adapter (Vexa.png) and the guide that shows plugging it in (guide_Vexa.png).
// The two pictures are drawn with a transparent background and light colours, for the window's
// blue (#17abe3) picture panel of 316 x 134 pixels: at that size (Vexa.png, guide_Vexa.png)
// and at twice that size for screens of twice the pixel density (Vexa@2x.png,
// guide_Vexa@2x.png), so the window decodes a picture no larger than it shows it.
//
// Run once after changing a drawing:  vexa-draw-images <repository>/res/images
// The build runs it as vexa-draw-images --theme-icons <dir> for the package's icons.

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtEndian>

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

// The drawings' own coordinates: twice the panel's size.
constexpr int PICTURE_W = 632;
constexpr int PICTURE_H = 268;
constexpr int ICON_SIZES[] = { 16, 24, 32, 48, 64, 128, 256 };

// Adapter geometry in its own coordinates: the plug's tip at x = 0, the centre line at y = 0.
constexpr qreal PLUG_LEN = 92;
constexpr qreal PLUG_HALF = 30;
constexpr qreal COLLAR_X = 86;
constexpr qreal BODY_X = 104;
constexpr qreal BODY_LEN = 300;
constexpr qreal BODY_HALF = 50;
constexpr qreal ADAPTER_LEN = BODY_X + BODY_LEN;

const QColor SHADOW(0, 45, 80);
const QColor BODY_LIGHT(0xFF, 0xFF, 0xFF);
const QColor BODY_DARK(0xDA, 0xEE, 0xF8);
const QColor METAL_LIGHT(0xF4, 0xF7, 0xF9);
const QColor METAL_DARK(0xB4, 0xC2, 0xCC);
const QColor HOLE(0x7A, 0x90, 0xA0);
const QColor COLLAR(0xCF, 0xE0, 0xEA);
const QColor BRAND(0x11, 0x95, 0xDB);
const QColor LED(0x5C, 0xF2, 0xA8);
const QColor CABLE(0xF2, 0xF7, 0xFA);
const QColor CABLE_EDGE(0xC4, 0xD8, 0xE4);
const QColor PANEL(0xF3, 0xFA, 0xFE);
const QColor PANEL_EDGE(0xFF, 0xFF, 0xFF);
const QColor PORT(0x0D, 0x5E, 0x86);
const QColor PORT_TONGUE(0x8F, 0xD3, 0xF1);
const QColor ARROW(0xFF, 0xFF, 0xFF);

QImage transparent_canvas(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// A soft shadow: stacked, slightly growing rounded rectangles of low opacity.
void soft_shadow(QPainter &p, const QRectF &rect, qreal radius, qreal drop)
{
    p.save();
    p.setPen(Qt::NoPen);
    for (int i = 8; i >= 1; --i) {
        QColor c = SHADOW;
        c.setAlpha(9);
        p.setBrush(c);
        const qreal grow = i * 2.0;
        p.drawRoundedRect(rect.translated(0, drop).adjusted(-grow, -grow, grow, grow),
            radius + grow, radius + grow);
    }
    p.restore();
}

void draw_cable(QPainter &p)
{
    // Strain relief, then the cable leaving to the right and curving down off the picture.
    QPainterPath cable(QPointF(ADAPTER_LEN + 24, 0));
    cable.cubicTo(QPointF(ADAPTER_LEN + 120, 0), QPointF(ADAPTER_LEN + 110, 130),
        QPointF(ADAPTER_LEN + 190, 150));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(CABLE_EDGE, 20, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(cable);
    p.setPen(QPen(CABLE, 15, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(cable);

    QLinearGradient relief(0, -18, 0, 18);
    relief.setColorAt(0, BODY_LIGHT);
    relief.setColorAt(1, BODY_DARK);
    p.setPen(QPen(CABLE_EDGE, 1.5));
    p.setBrush(relief);
    p.drawRoundedRect(QRectF(ADAPTER_LEN - 10, -17, 40, 34), 10, 10);
}

void draw_adapter(QPainter &p, bool with_cable)
{
    p.save();
    soft_shadow(p, QRectF(0, -BODY_HALF, ADAPTER_LEN, 2 * BODY_HALF), 30, 8);
    if (with_cable)
        draw_cable(p);

    // USB-A plug: a metal shell with its two latch windows.
    QLinearGradient metal(0, -PLUG_HALF, 0, PLUG_HALF);
    metal.setColorAt(0, METAL_LIGHT);
    metal.setColorAt(0.55, METAL_DARK);
    metal.setColorAt(1, METAL_LIGHT.darker(108));
    p.setPen(QPen(METAL_DARK.darker(115), 1.5));
    p.setBrush(metal);
    p.drawRoundedRect(QRectF(0, -PLUG_HALF, PLUG_LEN, 2 * PLUG_HALF), 5, 5);
    p.setPen(Qt::NoPen);
    p.setBrush(HOLE);
    p.drawRoundedRect(QRectF(26, -17, 20, 11), 2, 2);
    p.drawRoundedRect(QRectF(26, 6, 20, 11), 2, 2);

    // Collar between plug and body.
    p.setBrush(COLLAR);
    p.drawRoundedRect(QRectF(COLLAR_X, -38, 26, 76), 8, 8);

    // Body.
    QLinearGradient body(0, -BODY_HALF, 0, BODY_HALF);
    body.setColorAt(0, BODY_LIGHT);
    body.setColorAt(1, BODY_DARK);
    p.setPen(QPen(BODY_LIGHT, 2));
    p.setBrush(body);
    const QRectF body_rect(BODY_X, -BODY_HALF, BODY_LEN, 2 * BODY_HALF);
    p.drawRoundedRect(body_rect, 34, 34);

    // A thin groove along the body, the brand and the status light.
    p.setPen(QPen(BODY_DARK.darker(106), 2));
    p.drawLine(QPointF(BODY_X + 34, BODY_HALF - 18), QPointF(ADAPTER_LEN - 34, BODY_HALF - 18));
    QFont brand(QStringLiteral("DejaVu Sans"));
    brand.setPixelSize(34);
    brand.setBold(true);
    brand.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    p.setFont(brand);
    p.setPen(BRAND);
    // The brand sits in the body's right part: the window puts its busy and failure marks on
    // the picture's centre, which falls on the plain left part of the body.
    p.drawText(QRectF(BODY_X + 122, -BODY_HALF, BODY_LEN - 166, 2 * BODY_HALF - 12),
        Qt::AlignCenter | Qt::TextDontClip, QStringLiteral("VEXA"));
    QRadialGradient glow(QPointF(ADAPTER_LEN - 34, -24), 14);
    glow.setColorAt(0, LED);
    glow.setColorAt(1, QColor(LED.red(), LED.green(), LED.blue(), 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(QPointF(ADAPTER_LEN - 34, -24), 14, 14);
    p.setBrush(LED);
    p.drawEllipse(QPointF(ADAPTER_LEN - 34, -24), 5, 5);
    p.restore();
}

// The side of a computer or console with a USB port facing right, centred on y = 0.
void draw_port_panel(QPainter &p, const QRectF &panel)
{
    p.save();
    soft_shadow(p, panel, 18, 6);
    QLinearGradient face(panel.topLeft(), panel.topRight());
    face.setColorAt(0, PANEL.darker(104));
    face.setColorAt(1, PANEL);
    p.setPen(QPen(PANEL_EDGE, 2));
    p.setBrush(face);
    p.drawRoundedRect(panel, 18, 18);

    // The port: a dark opening with its contact tongue, at the panel's right edge.
    const QRectF port(panel.right() - 30, -36, 22, 72);
    p.setPen(Qt::NoPen);
    p.setBrush(PORT);
    p.drawRoundedRect(port, 4, 4);
    p.setBrush(PORT_TONGUE);
    p.drawRect(QRectF(port.left() + 4, -26, 6, 52));

    // USB trident above the port.
    const QPointF base(port.center().x() - 2, -66);
    p.setPen(QPen(PORT, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawLine(base + QPointF(-26, 0), base + QPointF(8, 0));
    p.drawLine(base + QPointF(-14, 0), base + QPointF(-6, -10));
    p.drawLine(base + QPointF(-6, -10), base + QPointF(0, -10));
    p.drawLine(base + QPointF(-8, 0), base + QPointF(-2, 9));
    p.drawLine(base + QPointF(-2, 9), base + QPointF(4, 9));
    p.setBrush(PORT);
    p.drawEllipse(base + QPointF(-28, 0), 4, 4);
    QPolygonF head;
    head << base + QPointF(14, 0) << base + QPointF(6, -5) << base + QPointF(6, 5);
    p.drawPolygon(head);
    p.restore();
}

// Three chevrons pointing left, fading towards the adapter.
void draw_insert_arrow(QPainter &p, qreal tip_x, qreal tail_x)
{
    p.save();
    const qreal step = (tail_x - tip_x) / 3.0;
    for (int i = 0; i < 3; ++i) {
        QColor c = ARROW;
        c.setAlpha(255 - i * 70);
        p.setPen(QPen(c, 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const qreal x = tip_x + i * step;
        QPolygonF chevron;
        chevron << QPointF(x + 20, -24) << QPointF(x, 0) << QPointF(x + 20, 24);
        p.drawPolyline(chevron);
    }
    p.restore();
}

// A canvas of the drawings' size times `scale`, with a painter that draws in the drawings'
// coordinates.
struct Canvas
{
    QImage image;
    QPainter p;
    explicit Canvas(qreal scale)
        : image(transparent_canvas(qRound(PICTURE_W * scale), qRound(PICTURE_H * scale)))
        , p(&image)
    {
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.scale(scale, scale);
    }
};

QImage draw_device_picture(qreal canvas_scale)
{
    Canvas canvas(canvas_scale);
    QPainter &p = canvas.p;
    const qreal scale = 1.25;
    p.translate((PICTURE_W - ADAPTER_LEN * scale) / 2.0, PICTURE_H / 2.0);
    p.scale(scale, scale);
    draw_adapter(p, false);
    p.end();
    return canvas.image;
}

QImage draw_guide_picture(qreal canvas_scale)
{
    Canvas canvas(canvas_scale);
    QPainter &p = canvas.p;
    p.translate(0, PICTURE_H / 2.0);
    draw_port_panel(p, QRectF(30, -110, 116, 220));
    draw_insert_arrow(p, 166, 244);
    p.save();
    p.translate(252, 0);
    p.scale(0.74, 0.74);
    draw_adapter(p, true);
    p.restore();
    p.end();
    return canvas.image;
}

QImage draw_logo(int size)
{
    QImage image = transparent_canvas(size, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);
    QLinearGradient bg(0, 0, 256, 256);
    bg.setColorAt(0, QColor(0x2E, 0xC2, 0xF4));
    bg.setColorAt(1, QColor(0x0E, 0x7C, 0xC0));
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 56, 56);

    // A bold "V" whose right arm rises into an upward arrow: firmware going up a version.
    const QPointF left_top(66, 74);
    const QPointF bottom(124, 190);
    const QPointF arm_end(170, 98);
    const QPointF arm = arm_end - bottom;
    const qreal len = std::hypot(arm.x(), arm.y());
    const QPointF dir = arm / len;
    const QPointF perp(-dir.y(), dir.x());
    p.setPen(QPen(Qt::white, 34, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath v(left_top);
    v.lineTo(bottom);
    v.lineTo(arm_end);
    p.drawPath(v);
    p.setPen(QPen(Qt::white, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::white);
    QPolygonF head;
    head << arm_end + dir * 62 << arm_end - dir * 4 + perp * 38 << arm_end - dir * 4 - perp * 38;
    p.drawPolygon(head);
    return image;
}

QByteArray png_bytes(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// An ICO file with one PNG-compressed entry per size.
QByteArray ico_bytes(const std::vector<QImage> &images)
{
    QByteArray header(6, '\0');
    qToLittleEndian<quint16>(1, header.data() + 2); // type: icon
    qToLittleEndian<quint16>(static_cast<quint16>(images.size()), header.data() + 4);
    QByteArray directory;
    QByteArray payload;
    quint32 offset = static_cast<quint32>(6 + 16 * images.size());
    for (const QImage &image : images) {
        const QByteArray png = png_bytes(image);
        QByteArray entry(16, '\0');
        entry[0] = static_cast<char>(image.width() >= 256 ? 0 : image.width());
        entry[1] = static_cast<char>(image.height() >= 256 ? 0 : image.height());
        qToLittleEndian<quint16>(1, entry.data() + 4); // colour planes
        qToLittleEndian<quint16>(32, entry.data() + 6); // bits per pixel
        qToLittleEndian<quint32>(static_cast<quint32>(png.size()), entry.data() + 8);
        qToLittleEndian<quint32>(offset, entry.data() + 12);
        directory += entry;
        payload += png;
        offset += static_cast<quint32>(png.size());
    }
    return header + directory + payload;
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("wrote %s\n", qPrintable(path));
    return true;
}

} // namespace

// The desktop's icon theme sizes: <dir>/<n>x<n>/apps/vexa-firmware-tool.png.
constexpr int THEME_ICON_SIZES[] = { 16, 32, 48, 64, 128, 256 };

bool write_theme_icons(const QString &dir)
{
    for (const int size : THEME_ICON_SIZES) {
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(dir).arg(size);
        if (!QDir().mkpath(folder)
            || !write_file(folder + QStringLiteral("/vexa-firmware-tool.png"),
                png_bytes(draw_logo(size)))) {
            std::fprintf(stderr, "cannot write the icons into %s\n", qPrintable(folder));
            return false;
        }
    }
    return true;
}

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    // vexa-draw-images --theme-icons <dir>: the logo at the icon theme's sizes (the build
    // makes these for the package).
    if (argc > 2 && qstrcmp(argv[1], "--theme-icons") == 0)
        return write_theme_icons(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
    const QString out_dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    if (!QDir().mkpath(out_dir)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(out_dir));
        return 1;
    }
    std::vector<QImage> icons;
    for (const int size : ICON_SIZES)
        icons.push_back(draw_logo(size));
    bool ok = true;
    for (const auto &[suffix, scale] : { std::pair { "", 0.5 }, std::pair { "@2x", 1.0 } }) {
        const QString tail = QLatin1String(suffix) + QStringLiteral(".png");
        ok = ok
            && write_file(
                out_dir + QStringLiteral("/Vexa") + tail, png_bytes(draw_device_picture(scale)))
            && write_file(out_dir + QStringLiteral("/guide_Vexa") + tail,
                png_bytes(draw_guide_picture(scale)));
    }
    ok = ok && write_file(out_dir + QStringLiteral("/logo.ico"), ico_bytes(icons));
    return ok ? 0 : 1;
}
