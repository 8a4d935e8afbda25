// The cosine distance between two vectors stored as FP8 e4m3 (1 sign, 4 exponent bits with bias 7, 3
// mantissa bits), the metric of every keyspace index; graph building, searches and the start-up rebuild
// spend most of their time in it. The index library's portable form converts one component at a time;
// on CPUs with AVX2, FMA and F16C this one converts and accumulates sixteen at a time. It gives the library's
// results (1 - a.b / (|a| |b|); 0 for two zero vectors, 1 when one is zero) up to the order of float
// additions. Pure functions; callable from any thread.
#pragma once

#include <cstddef>

namespace kestrova::semantic::vector_index {

// The distance of the `dims`-component vectors at addresses `a` and `b`, in the index library's calling
// form for a metric given as a plain function.
using E4m3CosineFn = float (*)(std::size_t a, std::size_t b, std::size_t dims);

// The fast form when this CPU runs it, otherwise null (the library's own form is then used).
E4m3CosineFn fast_e4m3_cosine();

}  // namespace kestrova::semantic::vector_index
