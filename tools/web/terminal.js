// The terminal the page draws with, bundled at build time from Debian's
// node-xterm into one script that defines window.Terminal.
"use strict";
window.Terminal = require("xterm").Terminal;
