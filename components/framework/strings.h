// A list of text lines with a change event, for properties that hold a
// text by lines (a query's SQL). Changes inside BeginUpdate / EndUpdate
// fire the event once, at the end.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kelpar {

class TStringList {
public:
    int Count() const { return static_cast<int>(lines_.size()); }
    const std::string& operator[](int index) const { return lines_.at(static_cast<size_t>(index)); }
    const std::vector<std::string>& Lines() const { return lines_; }

    void Add(const std::string& line);
    void Clear();
    void Assign(const std::vector<std::string>& lines);
    // The lines joined, each followed by "\r\n".
    std::string Text() const;
    // Splits at "\r\n", "\n" or "\r".
    void SetText(const std::string& text);

    void BeginUpdate() { ++updateCount_; }
    void EndUpdate();

    std::function<void()> OnChange;

private:
    void Changed();

    std::vector<std::string> lines_;
    int updateCount_ = 0;
    bool pending_ = false;
};

}  // namespace kelpar
