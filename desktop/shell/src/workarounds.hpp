#pragma once
// Settings of GTK and WebKitGTK that have no API, made through environment
// variables of this process before the toolkit reads them, and taken back
// once it has, so that programs the shell starts (a browser) do not inherit
// them. Each one says why it exists and when it can go.

namespace stridewell_shell::workarounds {

// Before gtk_init: GTK 3 opens GLX when it opens an X display, only to pick
// visuals for GL drawing, which loads Mesa's driver into this process; no
// widget of ours draws with GL. Can go with a move to GTK 4, whose GL start
// is lazy.
//
// Before the first web view: with hardware acceleration off, WebKitGTK still
// sets up its DMA-BUF renderer in this process (about 5 MB and a slower
// start) although the page is painted in software and handed over in shared
// memory. Can go once WebKitGTK skips that renderer when acceleration is
// off, or when the popover turns acceleration on again.
//
// A variable the user has set already is left as it is.
void before_toolkit();

// Takes back the GTK variable; gtk_init has read it.
void after_toolkit();

// Takes back the WebKit variable; the first web process has started with it.
void after_first_page();

}  // namespace stridewell_shell::workarounds
