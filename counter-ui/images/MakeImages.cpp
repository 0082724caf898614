// Draws Pellow's pictures (splash, status lamps, buttons) into the folder
// given as the only argument. Run by hand when a picture changes; the PNGs
// it writes are kept in the repository and compiled into the program.
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QImage>

namespace {

// A lit lamp (rounded rectangle) or a round button, shaded from the upper left.
QImage Glossy(int w, int h, QColor colour, bool round) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QRadialGradient g(w * (round ? 0.38 : 0.35), h * 0.35, w * (round ? 0.6 : 0.7));
  g.setColorAt(0, colour.lighter(round ? 180 : 170));
  g.setColorAt(1, colour.darker(round ? 140 : 130));
  p.setBrush(g);
  if (round) {
    p.setPen(QPen(QColor(60, 60, 60), 2));
    p.drawEllipse(QRectF(2, 2, w - 4, h - 4));
  } else {
    p.setPen(QPen(colour.darker(200), 1));
    p.drawRoundedRect(QRectF(1.5, 1.5, w - 3, h - 3), 4, 4);
  }
  return img;
}

QImage Splash() {
  const int w = 831, h = 278;
  QImage img(w, h, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient bg(0, 0, 0, h);
  bg.setColorAt(0, QColor(236, 242, 248));
  bg.setColorAt(1, QColor(186, 204, 224));
  p.fillRect(img.rect(), bg);
  // A square wave with its gate marks: what the counter counts.
  QPainterPath wave;
  const int base = 200, top = 150;
  wave.moveTo(40, base);
  for (int x = 40; x < w - 40; x += 60) {
    wave.lineTo(x, top);
    wave.lineTo(x + 30, top);
    wave.lineTo(x + 30, base);
    wave.lineTo(x + 60, base);
  }
  p.setPen(QPen(QColor(40, 110, 170), 4));
  p.drawPath(wave);
  p.setPen(QPen(QColor(200, 60, 50), 2, Qt::DashLine));
  p.drawLine(160, 120, 160, 230);
  p.drawLine(640, 120, 640, 230);
  QFont title(QStringLiteral("DejaVu Sans"), 54, QFont::Bold);
  p.setFont(title);
  p.setPen(QColor(20, 40, 70));
  p.drawText(QRect(40, 20, w - 80, 90), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Pellow"));
  QFont sub(QStringLiteral("DejaVu Sans"), 16);
  p.setFont(sub);
  p.setPen(QColor(50, 70, 100));
  p.drawText(QRect(360, 40, w - 400, 60), Qt::AlignRight | Qt::AlignVCenter,
             QStringLiteral("Frequency counter control"));
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 2) return 64;
  const QString dir = QString::fromLocal8Bit(argv[1]) + QLatin1Char('/');
  bool ok = Splash().save(dir + QStringLiteral("Splash.png"));
  ok = Glossy(20, 15, QColor(210, 30, 30), false).save(dir + QStringLiteral("Red.png")) && ok;
  ok = Glossy(20, 15, QColor(30, 180, 40), false).save(dir + QStringLiteral("Green.png")) && ok;
  ok = Glossy(44, 44, QColor(210, 30, 30), true).save(dir + QStringLiteral("RedButton.png")) && ok;
  ok = Glossy(44, 44, QColor(30, 180, 40), true).save(dir + QStringLiteral("GreenButton.png")) && ok;
  return ok ? 0 : 1;
}
