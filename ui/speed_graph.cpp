/*
 * Keeps a rolling history of up to 4096 non-negative speed samples and paints them as a line
 * ending at the right edge, newest rightmost, three pixels apart. ReadOptions sets the base scale
 * and colours, and AddSample and Clear change the history; all three ask for a repaint. paintEvent
 * takes the full-height value from RangeBytes, which starts at the scale and doubles until it
 * covers the highest held sample. That range and the latest sample are written in the top corners.
 */
#include "ui/speed_graph.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cstdio>

#include "app/language_file.h"
#include "core/settings.h"
#include "ui/commands.h"
#include "ui/icons.h"
#include "ui/task_texts.h"

namespace kestrix {

SpeedGraph::SpeedGraph(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(40);
}

void SpeedGraph::ReadOptions(const Settings& settings) {
  const int32_t scale = settings.GetOptionNumber(Option::kScale);
  // The option is in KB; zero or a negative value falls back to 100, giving 102400 bytes per
  // second.
  scaleBytes_ = static_cast<int64_t>(scale > 0 ? scale : 100) * 1024;
  line_ = ColorFromOption(settings.GetOptionNumber(Option::kForecolour));
  back_ = ColorFromOption(settings.GetOptionNumber(Option::kBackcolour));
  update();
}

void SpeedGraph::AddSample(int64_t bytesPerSecond) {
  // Negative speeds count as 0, and the oldest samples go once more than kMaxSamples are held. The
  // peak in RangeBytes covers every held sample, including ones already scrolled past the left
  // edge.
  samples_.push_back(std::max<int64_t>(bytesPerSecond, 0));
  while (samples_.size() > kMaxSamples) samples_.pop_front();
  update();
}

void SpeedGraph::Clear() {
  samples_.clear();
  update();
}

int64_t SpeedGraph::RangeBytes() const {
  int64_t peak = 0;
  for (int64_t s : samples_) peak = std::max(peak, s);
  int64_t range = scaleBytes_;
  while (range < peak && range < (int64_t{1} << 60)) range *= 2;
  return range;
}

void SpeedGraph::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), back_);
  const int w = width();
  const int h = height();
  // A faint grid in the line's colour: quarters of the height, every 20 samples.
  QColor grid = line_;
  grid.setAlpha(50);
  p.setPen(grid);
  for (int i = 1; i < 4; ++i) p.drawLine(0, h * i / 4, w, h * i / 4);
  const int step = 3;  // pixels per sample
  // Vertical lines fall every 60 pixels from the right edge, on every 20th sample counting back
  // from the newest.
  for (int x = w - 1; x > 0; x -= 20 * step) p.drawLine(x, 0, x, h);

  const int64_t range = RangeBytes();
  // Only samples that fit the width are drawn: w = 300 gives at most 101 samples.
  const int count = std::min<int>(static_cast<int>(samples_.size()), w / step + 1);
  if (count >= 1) {
    QPainterPath path;
    for (int i = 0; i < count; ++i) {
      const int64_t sample = samples_[samples_.size() - 1 - static_cast<std::size_t>(i)];
      const qreal x = w - 1 - i * step;
      // 0 maps to the bottom row h-1 and the full range to row 1. With h = 100 and a sample of
      // half the range, y = 99 - 49 = 50.
      const qreal y = h - 1 - (h - 2) * static_cast<qreal>(sample) / static_cast<qreal>(range);
      if (i == 0) {
        path.moveTo(x, y);
      } else {
        path.lineTo(x, y);
      }
    }
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(line_, 1.5));
    p.drawPath(path);
  }

  // The range of the full height, in the list's size format.
  const std::string format = GetLangString(lang::kGraphRange);
  const std::string safe =
      std::count(format.begin(), format.end(), '%') == 1 && format.find("%s") != std::string::npos
          ? format
          : std::string(lang::kGraphRange.builtIn);
  char text[96];
  std::snprintf(text, sizeof text, safe.c_str(), SizeText(range, false).c_str());
  p.setPen(line_);
  p.drawText(QRect(4, 2, w - 8, h - 4), Qt::AlignLeft | Qt::AlignTop, QString::fromUtf8(text));
  if (!samples_.empty()) {
    std::snprintf(text, sizeof text, safe.c_str(), SizeText(samples_.back(), false).c_str());
    p.drawText(QRect(4, 2, w - 8, h - 4), Qt::AlignRight | Qt::AlignTop, QString::fromUtf8(text));
  }
}

}  // namespace kestrix
