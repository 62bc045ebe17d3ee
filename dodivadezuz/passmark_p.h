#ifndef DVZ_PASSMARK_P_H
#define DVZ_PASSMARK_P_H

// Scores against pass marks, with the same verdict whatever the floating-point unit: with x87
// arithmetic (32-bit builds without SSE2 math) threshold * 100.0 stays in an 80-bit register, and a
// score equal to the pass mark on the 0 to 100 scale would compare as just above or below it. Each
// value goes through a double in memory first, which rounds it as SSE2 arithmetic does.

namespace DvzPassMark
{
inline double AsDouble(double d)
{
    volatile double stored = d;
    return stored;
}

// The pass mark on the 0 to 100 scale.
inline double Scaled(double dThreshold)
{
    return AsDouble(dThreshold * 100.0);
}

// dScore (0 to 100) greater than dThreshold (0 to 1) x 100.
inline bool Above(double dScore, double dThreshold)
{
    return AsDouble(dScore) > Scaled(dThreshold);
}

// dScore (0 to 100) at least dThreshold (0 to 1) x 100.
inline bool AtLeast(double dScore, double dThreshold)
{
    return AsDouble(dScore) >= Scaled(dThreshold);
}
} // namespace DvzPassMark

#endif
