#pragma once
// Settings of GTK, WebKitGTK and JavaScriptCore that have no API, made
// through environment variables of this process before the toolkit reads
// them. They stay for the process's life: once threads run (the update,
// addon and watcher threads read the environment) it may no longer change.
// Programs the shell starts (a browser, the restarted program) get an
// environment without them (child_environment). Each one says why it exists,
// what it was measured to save (a hidden window with the page loaded, Xvfb,
// WebKitGTK 2.50, Mesa's software driver) and when it can go.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace stridewell_shell::workarounds {

// Before gtk_init: GTK 3 opens GLX when it opens an X display, only to pick
// visuals for GL drawing, which loads Mesa's driver into this process; no
// widget of ours draws with GL. Can go with a move to GTK 4, whose GL start
// is lazy.
//
// Before the first web view:
// - WEBKIT_DISABLE_DMABUF_RENDERER: with hardware acceleration off,
//   WebKitGTK still sets up its DMA-BUF renderer in this process (about 5 MB
//   and a slower start) although the page is painted in software and handed
//   over in shared memory. Can go once WebKitGTK skips that renderer when
//   acceleration is off, or when the popover turns acceleration on again.
// - WEBKIT_WEB_RENDER_DEVICE_FILE: before it starts the web process, WebKit
//   looks up the GPU's render node for it by initialising an EGL display in
//   this process (eglInitialize inside the first load), whatever the
//   acceleration policy; that loads Mesa's GL stack here (libLLVM and the
//   driver: RSS 50 MB, PSS 17 MB). A device named beforehand skips the
//   look-up; /dev/null names none, so the web process renders without a GPU
//   as it does with acceleration off. The web process itself still sets up
//   EGL at its start, which no setting avoids. Can go once WebKitGTK skips
//   the look-up when acceleration is off.
// - JSC_useJIT=0: the page is small and mostly idle, so JavaScriptCore's
//   JIT tiers buy nothing; without them the web process keeps no executable
//   code or JIT buffers (RSS 13 MB, PSS about 10 MB less, start-up to the
//   first answered command unchanged at 0.4 to 0.8 s). Can go if the page
//   ever runs heavy scripts.
//
// A variable the user has set already is left as it is. Called once, before
// the toolkit starts and before any thread of the program runs.
void before_toolkit();

// The names of the variables set above, for launchers that take the
// variables to leave out rather than a whole environment.
std::vector<std::string> set_by_us();

// This process's environment ("NAME=value" entries) without the variables
// set above, nor those named in `also`, for the programs the shell starts.
std::vector<std::string> child_environment(std::initializer_list<std::string_view> also = {});

}  // namespace stridewell_shell::workarounds
