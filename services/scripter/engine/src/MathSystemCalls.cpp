/*
 * Computes the mathematical system calls and draws random numbers for scripts. Each mathematical
 * call hands one of the small double functions to unary or binary, which takes the arguments out
 * of the value list, runs the function and wraps the number as a result. Nothing is kept between
 * calls. The random call refuses an empty range by an exception whose value FunctionMap::run
 * returns to the script.
 */
#include "MathSystemCalls.hpp"

#include "ParameterHelper.hpp"

#include <cmath>
#include <random>

namespace OstrelIot::Scripter::SystemCalls {

namespace {

template <double (*Function)(double)>
SystemCallValue unary(SystemCallValues& values) {
    double* x = nullptr;
    // 0.0 is the answer for arguments that cannot be used; x is read right after, so
    // extractParameters has to set it or throw.
    ParameterHelper::extractParameters(values, 0.0, &x);
    return numberResult(Function(*x));
}

// Position decides the parameter: the first value becomes x and the second y, so pow of 2 and 3
// gives 8.
template <double (*Function)(double, double)>
SystemCallValue binary(SystemCallValues& values) {
    double* x = nullptr;
    double* y = nullptr;
    ParameterHelper::extractParameters(values, 0.0, &x, &y);
    return numberResult(Function(*x, *y));
}

// std::sqrt and its kin are overloaded; a plain double function gives the templates one address to
// take.
double cSqrt(double x) { return std::sqrt(x); }
double cLog(double x) { return std::log(x); }
double cLog10(double x) { return std::log10(x); }
double cExp(double x) { return std::exp(x); }
double cPow(double x, double y) { return std::pow(x, y); }
double cAbs(double x) { return std::fabs(x); }
double cSin(double x) { return std::sin(x); }
double cCos(double x) { return std::cos(x); }
double cTan(double x) { return std::tan(x); }
double cAsin(double x) { return std::asin(x); }
double cAcos(double x) { return std::acos(x); }
double cAtan(double x) { return std::atan(x); }
// The ordinate comes first, as in std::atan2: arguments 1 and 0 give about 1.5708.
double cAtan2(double y, double x) { return std::atan2(y, x); }
double cSinh(double x) { return std::sinh(x); }
double cCosh(double x) { return std::cosh(x); }
double cTanh(double x) { return std::tanh(x); }

}  // namespace

SystemCallValue MathSystemCalls::sqrt(SystemCallValues& values) { return unary<cSqrt>(values); }
SystemCallValue MathSystemCalls::ln(SystemCallValues& values) { return unary<cLog>(values); }
// Base 10 here, the natural logarithm in ln: 100 gives 2.
SystemCallValue MathSystemCalls::log(SystemCallValues& values) { return unary<cLog10>(values); }
SystemCallValue MathSystemCalls::exp(SystemCallValues& values) { return unary<cExp>(values); }
SystemCallValue MathSystemCalls::pow(SystemCallValues& values) { return binary<cPow>(values); }
SystemCallValue MathSystemCalls::abs(SystemCallValues& values) { return unary<cAbs>(values); }
SystemCallValue MathSystemCalls::sin(SystemCallValues& values) { return unary<cSin>(values); }
SystemCallValue MathSystemCalls::cos(SystemCallValues& values) { return unary<cCos>(values); }
SystemCallValue MathSystemCalls::tan(SystemCallValues& values) { return unary<cTan>(values); }
SystemCallValue MathSystemCalls::arcsin(SystemCallValues& values) { return unary<cAsin>(values); }
SystemCallValue MathSystemCalls::arccos(SystemCallValues& values) { return unary<cAcos>(values); }
SystemCallValue MathSystemCalls::arctan(SystemCallValues& values) { return unary<cAtan>(values); }
SystemCallValue MathSystemCalls::arctan2(SystemCallValues& values) { return binary<cAtan2>(values); }
SystemCallValue MathSystemCalls::sinh(SystemCallValues& values) { return unary<cSinh>(values); }
SystemCallValue MathSystemCalls::cosh(SystemCallValues& values) { return unary<cCosh>(values); }
SystemCallValue MathSystemCalls::tanh(SystemCallValues& values) { return unary<cTanh>(values); }

SystemCallValue MiscSystemCalls::random(SystemCallValues& values) {
    double* range = nullptr;
    ParameterHelper::extractParameters(values, -1.0, &range);
    auto const count = toCount(*range);
    // A count of 0 has to stop here: count - 1 would leave no valid range for the distribution.
    if (count == 0) {
        throw SystemCallParameterException("Invalid value for parameter Range. Range must be greater zero", -1.0);
    }
    std::random_device device("default");
    std::mt19937 generator(device());
    // Both bounds are included, hence count - 1: a count of 6 draws 0 to 5.
    std::uniform_int_distribution<std::uint64_t> distribution(0, count - 1);
    return numberResult(static_cast<double>(distribution(generator)));
}

}  // namespace OstrelIot::Scripter::SystemCalls
