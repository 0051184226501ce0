#include "ui/bar_state.h"

namespace lumafen::ui {

BarState barAfter(BarState bar, Step step) {
  switch (step.kind) {
    case Step::downloading:
      // A share of 0 says nothing about the size yet, so the busy bar stays.
      if (bar.indeterminate && step.fraction > 0) bar.indeterminate = false;
      bar.value = step.fraction;
      break;
    case Step::installing:
      bar.indeterminate = true;
      break;
    case Step::asking:
    case Step::checking:
      break;
  }
  return bar;
}

BarState barAfterSuccess(BarState bar) {
  bar.indeterminate = false;
  bar.value = 1;
  return bar;
}

BarState barAfterFailure(BarState bar) {
  bar.hidden = true;
  return bar;
}

}  // namespace lumafen::ui
