// Code page 437, the PC's character set, as Unicode.
#include "text/cp437.h"

// Code page 437 as Unicode look-alikes. The control range has the PC's
// pictures; 00h and FFh (a non-breaking space on the PC) draw as blanks.
// The bytes themselves, not pointers to them: a table of pointers would be
// relocated, and so written, by every door at its start.
std::string_view cp437_to_utf8(std::uint8_t c) {
    static constexpr char glyphs[256][4] = {
    " ", "\xe2\x98\xba", "\xe2\x98\xbb", "\xe2\x99\xa5", "\xe2\x99\xa6", "\xe2\x99\xa3", "\xe2\x99\xa0", "\xe2\x80\xa2",  // 00h  ☺☻♥♦♣♠•
    "\xe2\x97\x98", "\xe2\x97\x8b", "\xe2\x97\x99", "\xe2\x99\x82", "\xe2\x99\x80", "\xe2\x99\xaa", "\xe2\x99\xab", "\xe2\x98\xbc",  // 08h ◘○◙♂♀♪♫☼
    "\xe2\x96\xba", "\xe2\x97\x84", "\xe2\x86\x95", "\xe2\x80\xbc", "\xc2\xb6", "\xc2\xa7", "\xe2\x96\xac", "\xe2\x86\xa8",  // 10h ►◄↕‼¶§▬↨
    "\xe2\x86\x91", "\xe2\x86\x93", "\xe2\x86\x92", "\xe2\x86\x90", "\xe2\x88\x9f", "\xe2\x86\x94", "\xe2\x96\xb2", "\xe2\x96\xbc",  // 18h ↑↓→←∟↔▲▼
    " ", "!", "\"", "#", "$", "%", "&", "'",  // 20h  !"#$%&'
    "(", ")", "*", "+", ",", "-", ".", "/",  // 28h ()*+,-./
    "0", "1", "2", "3", "4", "5", "6", "7",  // 30h 01234567
    "8", "9", ":", ";", "<", "=", ">", "?",  // 38h 89:;<=>?
    "@", "A", "B", "C", "D", "E", "F", "G",  // 40h @ABCDEFG
    "H", "I", "J", "K", "L", "M", "N", "O",  // 48h HIJKLMNO
    "P", "Q", "R", "S", "T", "U", "V", "W",  // 50h PQRSTUVW
    "X", "Y", "Z", "[", "\\", "]", "^", "_",  // 58h XYZ[\]^_
    "`", "a", "b", "c", "d", "e", "f", "g",  // 60h `abcdefg
    "h", "i", "j", "k", "l", "m", "n", "o",  // 68h hijklmno
    "p", "q", "r", "s", "t", "u", "v", "w",  // 70h pqrstuvw
    "x", "y", "z", "{", "|", "}", "~", "\xe2\x8c\x82",  // 78h xyz{|}~⌂
    "\xc3\x87", "\xc3\xbc", "\xc3\xa9", "\xc3\xa2", "\xc3\xa4", "\xc3\xa0", "\xc3\xa5", "\xc3\xa7",  // 80h Çüéâäàåç
    "\xc3\xaa", "\xc3\xab", "\xc3\xa8", "\xc3\xaf", "\xc3\xae", "\xc3\xac", "\xc3\x84", "\xc3\x85",  // 88h êëèïîìÄÅ
    "\xc3\x89", "\xc3\xa6", "\xc3\x86", "\xc3\xb4", "\xc3\xb6", "\xc3\xb2", "\xc3\xbb", "\xc3\xb9",  // 90h ÉæÆôöòûù
    "\xc3\xbf", "\xc3\x96", "\xc3\x9c", "\xc2\xa2", "\xc2\xa3", "\xc2\xa5", "\xe2\x82\xa7", "\xc6\x92",  // 98h ÿÖÜ¢£¥₧ƒ
    "\xc3\xa1", "\xc3\xad", "\xc3\xb3", "\xc3\xba", "\xc3\xb1", "\xc3\x91", "\xc2\xaa", "\xc2\xba",  // A0h áíóúñÑªº
    "\xc2\xbf", "\xe2\x8c\x90", "\xc2\xac", "\xc2\xbd", "\xc2\xbc", "\xc2\xa1", "\xc2\xab", "\xc2\xbb",  // A8h ¿⌐¬½¼¡«»
    "\xe2\x96\x91", "\xe2\x96\x92", "\xe2\x96\x93", "\xe2\x94\x82", "\xe2\x94\xa4", "\xe2\x95\xa1", "\xe2\x95\xa2", "\xe2\x95\x96",  // B0h ░▒▓│┤╡╢╖
    "\xe2\x95\x95", "\xe2\x95\xa3", "\xe2\x95\x91", "\xe2\x95\x97", "\xe2\x95\x9d", "\xe2\x95\x9c", "\xe2\x95\x9b", "\xe2\x94\x90",  // B8h ╕╣║╗╝╜╛┐
    "\xe2\x94\x94", "\xe2\x94\xb4", "\xe2\x94\xac", "\xe2\x94\x9c", "\xe2\x94\x80", "\xe2\x94\xbc", "\xe2\x95\x9e", "\xe2\x95\x9f",  // C0h └┴┬├─┼╞╟
    "\xe2\x95\x9a", "\xe2\x95\x94", "\xe2\x95\xa9", "\xe2\x95\xa6", "\xe2\x95\xa0", "\xe2\x95\x90", "\xe2\x95\xac", "\xe2\x95\xa7",  // C8h ╚╔╩╦╠═╬╧
    "\xe2\x95\xa8", "\xe2\x95\xa4", "\xe2\x95\xa5", "\xe2\x95\x99", "\xe2\x95\x98", "\xe2\x95\x92", "\xe2\x95\x93", "\xe2\x95\xab",  // D0h ╨╤╥╙╘╒╓╫
    "\xe2\x95\xaa", "\xe2\x94\x98", "\xe2\x94\x8c", "\xe2\x96\x88", "\xe2\x96\x84", "\xe2\x96\x8c", "\xe2\x96\x90", "\xe2\x96\x80",  // D8h ╪┘┌█▄▌▐▀
    "\xce\xb1", "\xc3\x9f", "\xce\x93", "\xcf\x80", "\xce\xa3", "\xcf\x83", "\xc2\xb5", "\xcf\x84",  // E0h αßΓπΣσµτ
    "\xce\xa6", "\xce\x98", "\xce\xa9", "\xce\xb4", "\xe2\x88\x9e", "\xcf\x86", "\xce\xb5", "\xe2\x88\xa9",  // E8h ΦΘΩδ∞φε∩
    "\xe2\x89\xa1", "\xc2\xb1", "\xe2\x89\xa5", "\xe2\x89\xa4", "\xe2\x8c\xa0", "\xe2\x8c\xa1", "\xc3\xb7", "\xe2\x89\x88",  // F0h ≡±≥≤⌠⌡÷≈
    "\xc2\xb0", "\xe2\x88\x99", "\xc2\xb7", "\xe2\x88\x9a", "\xe2\x81\xbf", "\xc2\xb2", "\xe2\x96\xa0", "\xc2\xa0",  // F8h °∙·√ⁿ²■ 
    };
    return glyphs[c];
}

std::size_t utf8_columns(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string cp437_text_to_utf8(std::string_view cp437) {
    std::string s;
    for (char c : cp437) s.append(cp437_to_utf8(static_cast<std::uint8_t>(c)));
    return s;
}
