// The version as a client of the project's server can keep it. Such a
// client stores the program as "name version" and splits that text at its
// spaces, so a version line of several words ("0.17-Win !!!TEST!!! pelvo")
// makes it take the words after the first for something else; and a '%'
// may read as the start of a placeholder. results.json.txt therefore gives
// the version as one word and the whole line beside it.
#ifndef TOVRIK_VERSION_WORD_H
#define TOVRIK_VERSION_WORD_H

// The longest word, with its NUL: longer first words are cut to it.
#define VERSION_WORD_MAX 64

// The first word of version_line (what comes before the first space or
// other white space, leading white space skipped), each character that is
// not a letter, a digit, '.', '-', '_' or '+' replaced by '_' ('%', '!',
// quotes, commas, bytes beyond ASCII: anything a client might split on or
// read as markup); "unknown" for a line without a word. out is always
// NUL-terminated; the word has at most size - 1 characters.
void version_word(char *out, int size, const char *version_line);

#endif
