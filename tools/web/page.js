// The casino on an 80x25 terminal. The door sends code page 437 with ANSI
// colours; the bytes are decoded here, 7Fh as the house glyph, and typed
// characters go back in the same code page.
"use strict";

const HIGH_HALF = "\u00c7\u00fc\u00e9\u00e2\u00e4\u00e0\u00e5\u00e7\u00ea\u00eb\u00e8\u00ef\u00ee\u00ec\u00c4\u00c5\u00c9\u00e6\u00c6\u00f4\u00f6\u00f2\u00fb\u00f9\u00ff\u00d6\u00dc\u00a2\u00a3\u00a5\u20a7\u0192\u00e1\u00ed\u00f3\u00fa\u00f1\u00d1\u00aa\u00ba\u00bf\u2310\u00ac\u00bd\u00bc\u00a1\u00ab\u00bb\u2591\u2592\u2593\u2502\u2524\u2561\u2562\u2556\u2555\u2563\u2551\u2557\u255d\u255c\u255b\u2510\u2514\u2534\u252c\u251c\u2500\u253c\u255e\u255f\u255a\u2554\u2569\u2566\u2560\u2550\u256c\u2567\u2568\u2564\u2565\u2559\u2558\u2552\u2553\u256b\u256a\u2518\u250c\u2588\u2584\u258c\u2590\u2580\u03b1\u00df\u0393\u03c0\u03a3\u03c3\u00b5\u03c4\u03a6\u0398\u03a9\u03b4\u221e\u03c6\u03b5\u2229\u2261\u00b1\u2265\u2264\u2320\u2321\u00f7\u2248\u00b0\u2219\u00b7\u221a\u207f\u00b2\u25a0\u00a0";  // 80h-FFh
const HOUSE = "\u2302";
const TYPED = new Map();
for (let i = 0; i < 128; i++) TYPED.set(HIGH_HALF[i], 0x80 + i);

function decode(bytes) {
  let text = "";
  for (const b of bytes) {
    text += b < 0x7f ? String.fromCharCode(b) : b === 0x7f ? HOUSE : HIGH_HALF[b - 0x80];
  }
  return text;
}

function encode(text) {
  const bytes = [];
  for (const c of text) {
    const code = c.codePointAt(0);
    if (code < 0x80) bytes.push(code);
    else if (TYPED.has(c)) bytes.push(TYPED.get(c));
  }
  return new Uint8Array(bytes);
}

// The PC's sixteen colours; the door's bright colours come as bold, which
// is drawn in the bright colour and never in a heavier face.
const PC_COLOURS = {
  foreground: "#aaaaaa", background: "#000000", cursor: "#aaaaaa", cursorAccent: "#000000",
  black: "#000000", red: "#aa0000", green: "#00aa00", yellow: "#aa5500",
  blue: "#0000aa", magenta: "#aa00aa", cyan: "#00aaaa", white: "#aaaaaa",
  brightBlack: "#555555", brightRed: "#ff5555", brightGreen: "#55ff55", brightYellow: "#ffff55",
  brightBlue: "#5555ff", brightMagenta: "#ff55ff", brightCyan: "#55ffff", brightWhite: "#ffffff",
};

const status = document.getElementById("status");
let term = null;
let socket = null;

function start() {
  term = new Terminal({
    cols: 80, rows: 25, scrollback: 0, cursorBlink: false,
    fontFamily: '"Casino Mono", monospace', fontSize: 16, lineHeight: 1,
    fontWeight: "normal", fontWeightBold: "normal", drawBoldTextInBrightColors: true,
    theme: PC_COLOURS,
  });
  term.open(document.getElementById("terminal"));
  term.focus();
  socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/casino");
  socket.binaryType = "arraybuffer";
  socket.onmessage = (event) => term.write(decode(new Uint8Array(event.data)));
  socket.onclose = () => {
    status.textContent = "The casino closed the connection; reload the page to come back.";
  };
  term.on("data", (typed) => {
    if (socket.readyState === WebSocket.OPEN) socket.send(encode(typed));
  });
}

// The terminal measures its cells in the font it draws with: wait for it.
document.fonts.load('16px "Casino Mono"').then(start, start);
