// A library without the screen-lock function.
extern "C" int kor_onedoor_nothing() {
  return 0;
}
