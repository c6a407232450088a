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

const COLUMNS = 80, ROWS = 25;
// The font is the PC's 9x16 text-mode face: a cell is 9/16 of the font
// size wide and the font size high, and the face is sharp where each of
// its pixels is a whole number of the screen's.
const CELL_WIDTH = 9 / 16, FONT_PIXELS = 16;

// How each way a visit can end is told, by the code of the launcher's
// close frame; any other code, or none, is a connection lost.
const ENDINGS = {
  1000: ["left", () => "You have left the casino."],
  4001: ["refused", (reason) => reason ? "The casino turned you away: " + reason
                                       : "The casino turned you away."],
  1001: ["stopped", () => "The casino's launcher has stopped; try again once it is back."],
};
const LOST = ["lost", () => "The connection to the casino was lost."];
const UNREACHED = ["lost", () => "The casino could not be reached."];
const PLAYING = "5 at the Main Area (Find your way out) leaves the casino; closing this page hangs up.";

// What the key row's buttons send: what the keyboard's own keys send.
const KEY_ROW = {enter: "\r", esc: "\x1b", backspace: "\x7f"};
const ARROWS = {up: "A", down: "B", right: "C", left: "D"};

const statusLine = document.getElementById("status");
const statusText = document.getElementById("status-text");
const reconnect = document.getElementById("reconnect");
const notice = document.getElementById("notice");
const screen = document.getElementById("screen");
let term = null;
let socket = null;

function showStatus(text, ended) {
  statusText.textContent = text;
  statusLine.className = ended ? "ended " + ended : "";
  reconnect.hidden = !ended;
}

function sendKeys(text) {
  if (socket !== null && socket.readyState === WebSocket.OPEN) socket.send(encode(text));
}

// The largest font size at which 80x25 cells fit the room the page leaves
// the screen: a whole multiple of the face's pixels where that gives up at
// most a quarter of the size, else the largest in whole screen pixels. The
// terminal draws each cell a whole number of screen pixels wide, rounded
// down, so the size may reach past where 9/16 of it would fit.
function fitFontSize() {
  const ratio = window.devicePixelRatio || 1;
  const width = screen.clientWidth * ratio, height = screen.clientHeight * ratio;
  const fits = (size) => Math.floor(size * CELL_WIDTH) * COLUMNS <= width && size * ROWS <= height;
  let size = Math.max(1, Math.floor(Math.min(width / (COLUMNS * CELL_WIDTH), height / ROWS)));
  while (fits(size + 1)) size++;
  const sharp = Math.floor(size / FONT_PIXELS) * FONT_PIXELS;
  return (sharp > 0 && sharp >= 0.75 * size ? sharp : size) / ratio;
}

function fit() {
  const size = fitFontSize();
  if (term.getOption("fontSize") !== size) term.setOption("fontSize", size);
}

// The keyboard goes to the terminal only while its text area has the
// focus: the notice says so while a visit is on and it has not.
function showNotice() {
  const open = socket !== null && socket.readyState === WebSocket.OPEN;
  notice.classList.toggle("shown", open && document.activeElement !== term.textarea);
}

function connect() {
  term.reset();
  showStatus("Connecting to the casino\u2026", null);
  const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/casino");
  let opened = false;
  socket = ws;
  ws.binaryType = "arraybuffer";
  ws.onopen = () => {
    opened = true;
    showStatus(PLAYING, null);
    showNotice();
  };
  ws.onmessage = (event) => term.write(decode(new Uint8Array(event.data)));
  ws.onclose = (event) => {
    if (socket !== ws) return;
    const [how, say] = ENDINGS[event.code] || (opened ? LOST : UNREACHED);
    showStatus(say(event.reason), how);
    showNotice();
  };
}

// Ctrl+C copies when text is selected and Ctrl+V pastes: both left to the
// browser, whose copy and paste the terminal's text area turns into the
// selection copied and the clipboard typed as keys. Without a selection
// Ctrl+C goes to the casino as 03h.
function clipboardKey(event) {
  if (event.type !== "keydown" || !event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return true;
  const key = event.key.toLowerCase();
  if (key === "c" && term.hasSelection()) return false;
  if (key === "v") return false;
  return true;
}

// Text a phone's keyboard puts in without a key event (a word it
// completes, dictation) comes only as an input event, which the terminal
// does not read: sent from here, unless a key began it (the terminal has
// taken that one) or it is part of a composition (the terminal takes the
// composed text when it ends).
function takeBareInput(area) {
  let keyed = false;
  area.addEventListener("keydown", () => { keyed = true; }, true);
  area.addEventListener("input", (event) => {
    if (!keyed && !event.isComposing && event.inputType === "insertText" && event.data) sendKeys(event.data);
    keyed = false;
  });
}

function start() {
  term = new Terminal({
    cols: COLUMNS, rows: ROWS, scrollback: 0, cursorBlink: false,
    fontFamily: '"Casino Mono", monospace', fontSize: FONT_PIXELS, lineHeight: 1,
    fontWeight: "normal", fontWeightBold: "normal", drawBoldTextInBrightColors: true,
    theme: PC_COLOURS,
  });
  term.open(document.getElementById("terminal"));
  term.attachCustomKeyEventHandler(clipboardKey);
  term.on("data", sendKeys);
  takeBareInput(term.textarea);
  term.textarea.addEventListener("focus", showNotice);
  term.textarea.addEventListener("blur", showNotice);
  fit();
  window.addEventListener("resize", fit);
  notice.addEventListener("click", () => term.focus());
  reconnect.addEventListener("click", () => {
    connect();
    term.focus();
  });
  for (const button of document.querySelectorAll("#keys button")) {
    // The focus stays where it was: a tap must not close the phone's keyboard.
    button.addEventListener("mousedown", (event) => event.preventDefault());
    button.addEventListener("click", () => {
      const name = button.dataset.key;
      const arrow = ARROWS[name];
      const cursorKeys = term._core.applicationCursor ? "\x1bO" : "\x1b[";
      sendKeys(arrow ? cursorKeys + arrow : KEY_ROW[name] || name);
    });
  }
  connect();
  term.focus();
}

// The terminal measures its cells in the font it draws with: wait for it.
document.fonts.load(FONT_PIXELS + 'px "Casino Mono"').then(start, start);
