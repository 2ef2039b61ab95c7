#pragma once

#include <QColor>
#include <QWidget>

#include <cstdint>
#include <deque>

namespace kestrix {

class Settings;

// The speed graph: the total speed of all downloads, one sample a second, drawn as a line
// over the last samples that fit the width. "Scale" is the speed in KB/s of the full height;
// when the samples go above it the range doubles until they fit, so no peak is cut off.
// "Forecolour" and "Backcolour" are the line and the background.
class SpeedGraph : public QWidget {
  Q_OBJECT

 public:
  explicit SpeedGraph(QWidget* parent = nullptr);

  void ReadOptions(const Settings& settings);
  void AddSample(int64_t bytesPerSecond);
  void Clear();

  // Bytes per second of the full height for the samples held now.
  int64_t RangeBytes() const;
  const std::deque<int64_t>& Samples() const { return samples_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  static constexpr std::size_t kMaxSamples = 4096;
  int64_t scaleBytes_ = 100 * 1024;
  QColor line_ = QColor(0, 255, 0);
  QColor back_ = QColor(0, 0, 0);
  std::deque<int64_t> samples_;
};

}  // namespace kestrix
