/*
 * Passes the first text to half_length, or gives 0.0 for an empty vector, where front() would be
 * undefined.
 */
#include "finding_in_header.hpp"

#include <vector>

double half_of_first(std::vector<std::string> const& texts) { return texts.empty() ? 0.0 : half_length(texts.front()); }
