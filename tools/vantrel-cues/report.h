#pragma once
#include <cstdio>
#include <vector>

#include "check.h"

// What a person reads: the cues in firing order, then each flagged line as
// "list:line: kind: reason", then a summary line.
void print_text(FILE *out, const checked_list_t &list);

// One JSON object for other tools: {"lists": [...], "flagged": n}.
void print_json(FILE *out, const std::vector<checked_list_t> &lists);
