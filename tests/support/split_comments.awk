# Splits a C++ or JavaScript source into its comments and its code, keeping
# its lines: with keep=comments, each line becomes the text of its comments
# (what follows //, and what lies between /* and */); with keep=code, what
# is left, string literals emptied ("..." and '...'), so that a word in a
# message or a comment is not taken for a call.
{
  text = ""
  line = $0
  while (length(line) > 0) {
    if (in_block) {
      end = index(line, "*/")
      if (end == 0) {
        if (keep == "comments") text = text " " line
        line = ""
      } else {
        if (keep == "comments") text = text " " substr(line, 1, end - 1)
        line = substr(line, end + 2)
        in_block = 0
      }
      continue
    }
    # The first of: a line comment, a block comment, a string.
    if (!match(line, /\/\/|\/\*|"([^"\\]|\\.)*"|'([^'\\]|\\.)*'/)) {
      if (keep == "code") text = text line
      line = ""
      continue
    }
    start = substr(line, RSTART, RLENGTH)
    if (keep == "code") text = text substr(line, 1, RSTART - 1)
    if (start == "//") {
      if (keep == "comments") text = text " " substr(line, RSTART + 2)
      line = ""
    } else if (start == "/*") {
      line = substr(line, RSTART + 2)
      in_block = 1
    } else {
      if (keep == "code") text = text "\"\""
      line = substr(line, RSTART + RLENGTH)
    }
  }
  print text
}
