// Marks a text the window shows the user. The mark changes nothing here: the window (src/app)
// collects every marked text at build time and shows it in the user's language, translating
// the marked parts of a text assembled from parts and numbers.
#pragma once

#define KV52_TR_NOOP(text) text
// Marks a literal that stays as written in every language (a font's name).
#define KV52_NO_TR(text) text
