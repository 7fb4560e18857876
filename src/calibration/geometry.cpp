#include "calibration/internal/geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace zv::calibration {

namespace {

Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
Point operator*(double k, Point a) { return {k * a.x, k * a.y}; }
double dot(Point a, Point b) { return a.x * b.x + a.y * b.y; }
double cross(Point a, Point b) { return a.x * b.y - a.y * b.x; }
double norm(Point a) { return std::hypot(a.x, a.y); }

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// 8-point Gauss-Legendre rule on [-1, 1] (nodes come in ± pairs).
constexpr std::array<double, 4> kNodes = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267,
                                          0.9602898564975363};
constexpr std::array<double, 4> kWeights = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745,
                                            0.1012285362903763};
// Enough halvings to resolve a cusp; each level only splits where the error is.
constexpr int kMaxDepth = 30;

template <class Speed>
double gauss(const Speed& speed, double a, double b) {
    const double half = 0.5 * (b - a);
    const double mid = 0.5 * (a + b);
    double sum = 0.0;
    for (std::size_t i = 0; i < kNodes.size(); ++i) {
        sum += kWeights[i] * (speed(mid - half * kNodes[i]) + speed(mid + half * kNodes[i]));
    }
    return sum * half;
}

// Integrates the speed over [a, b], halving an interval until its two halves
// agree with the whole within the tolerance (shared out between the halves).
template <class Speed>
double integrate(const Speed& speed, double a, double b, double whole, double tolerance, int depth) {
    const double mid = 0.5 * (a + b);
    const double left = gauss(speed, a, mid);
    const double right = gauss(speed, mid, b);
    // Asked the other way round so that a NaN stops the halving too.
    if (depth == 0 || !(std::abs(left + right - whole) > tolerance)) return left + right;
    return integrate(speed, a, mid, left, 0.5 * tolerance, depth - 1) +
           integrate(speed, mid, b, right, 0.5 * tolerance, depth - 1);
}

template <class Speed>
double integrate(const Speed& speed, double a, double b, double tolerance) {
    if (b <= a) return 0.0;
    return integrate(speed, a, b, gauss(speed, a, b), tolerance, kMaxDepth);
}

Point cubic_derivative(const CubicBez& c, double t) {
    const double u = 1.0 - t;
    return 3.0 * (u * u * (c.p1 - c.p0) + 2.0 * u * t * (c.p2 - c.p1) + t * t * (c.p3 - c.p2));
}

Point quad_derivative(const QuadBez& q, double t) {
    return 2.0 * ((q.p1 - q.p0) + t * (q.p2 - 2.0 * q.p1 + q.p0));
}

// Length of a quadratic from t = 0 to t. Its speed is 2·sqrt(A t² + B t + C);
// with h = B / 2A and k = C / A - h² the integral has the closed form
// sqrt(A)·(F(t + h) - F(h)), F(u) = u·sqrt(u² + k) + k·asinh(u / sqrt(k)).
// A nearly uniform parametrisation (A tiny against C) would cancel badly in
// that form; its speed is nearly constant, which the quadrature handles exactly.
double quad_length_to(const QuadBez& q, double t) {
    const Point a = q.p1 - q.p0;
    const Point b = q.p2 - 2.0 * q.p1 + q.p0;
    const double big_a = dot(b, b);
    const double big_c = dot(a, a);
    if (big_a == 0.0) return 2.0 * std::sqrt(big_c) * t;
    if (big_a <= 1e-12 * big_c) {
        return integrate([&](double s) { return norm(quad_derivative(q, s)); }, 0.0, t, 1e-9 * std::sqrt(big_c));
    }
    const double h = dot(a, b) / big_a;
    const double k = cross(a, b) * cross(a, b) / (big_a * big_a);
    auto f = [k](double u) {
        double tail = 0.0;
        if (k > 0.0) {
            tail = k * std::asinh(u / std::sqrt(k));
            if (!std::isfinite(tail)) tail = 0.0;  // k so small that the term vanishes
        }
        return u * std::sqrt(u * u + k) + tail;
    };
    return std::sqrt(big_a) * (f(t + h) - f(h));
}

double cubic_length_to(const CubicBez& c, double t, double accuracy) {
    // The speed is known only to the rounding of its largest terms; asking
    // for more would halve every interval to the full depth (2^30 of them)
    // on a curve with huge coordinates. The floor shrinks with the interval,
    // as the tolerance does, and lies far below the accuracy on any real map.
    const double speed_bound = 3.0 * (norm(c.p1 - c.p0) + norm(c.p2 - c.p1) + norm(c.p3 - c.p2));
    const double rounding = 256.0 * std::numeric_limits<double>::epsilon() * speed_bound * t;
    return integrate([&](double s) { return norm(cubic_derivative(c, s)); }, 0.0, t, std::max(accuracy, rounding));
}

// Finds t in [0, 1] with length_to(t) within `accuracy` of `distance`:
// Newton steps on the speed, kept inside a shrinking bracket by bisection.
template <class LengthTo, class Speed>
double solve_parameter(const LengthTo& length_to, const Speed& speed, double distance, double length,
                       double accuracy) {
    double lo = 0.0;
    double hi = 1.0;
    double t = distance / length;
    for (int i = 0; i < 100; ++i) {
        const double miss = length_to(t) - distance;
        if (std::abs(miss) <= accuracy) break;
        (miss < 0.0 ? lo : hi) = t;
        if (hi - lo <= 1e-15) break;
        const double v = speed(t);
        double next = v > 0.0 ? t - miss / v : lo;
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        t = next;
    }
    return t;
}

}  // namespace

Point start_point(const Segment& segment) {
    return std::visit([](const auto& s) { return s.p0; }, segment);
}

Point end_point(const Segment& segment) {
    return std::visit(Overloaded{[](const Line& l) { return l.p1; }, [](const QuadBez& q) { return q.p2; },
                                 [](const CubicBez& c) { return c.p3; }},
                      segment);
}

Point evaluate(const Segment& segment, double t) {
    const double u = 1.0 - t;
    return std::visit(Overloaded{[&](const Line& l) { return l.p0 + t * (l.p1 - l.p0); },
                                 [&](const QuadBez& q) { return u * u * q.p0 + 2.0 * u * t * q.p1 + t * t * q.p2; },
                                 [&](const CubicBez& c) {
                                     return u * u * u * c.p0 + 3.0 * u * u * t * c.p1 + 3.0 * u * t * t * c.p2 +
                                            t * t * t * c.p3;
                                 }},
                      segment);
}

double arc_length(const Segment& segment, double accuracy) {
    return std::visit(Overloaded{[](const Line& l) { return norm(l.p1 - l.p0); },
                                 [](const QuadBez& q) { return quad_length_to(q, 1.0); },
                                 [&](const CubicBez& c) { return cubic_length_to(c, 1.0, accuracy); }},
                      segment);
}

double parameter_at_length(const Segment& segment, double distance, double length, double accuracy) {
    if (!(length > 0.0) || !(distance > 0.0)) return 0.0;
    if (distance >= length) return 1.0;
    // Half the accuracy for the measured length and half for the search, so
    // that together they stay within it.
    const double half = 0.5 * accuracy;
    return std::visit(
        Overloaded{[&](const Line&) { return distance / length; },
                   [&](const QuadBez& q) {
                       return solve_parameter([&](double t) { return quad_length_to(q, t); },
                                              [&](double t) { return norm(quad_derivative(q, t)); }, distance,
                                              length, half);
                   },
                   [&](const CubicBez& c) {
                       return solve_parameter([&](double t) { return cubic_length_to(c, t, half); },
                                              [&](double t) { return norm(cubic_derivative(c, t)); }, distance,
                                              length, half);
                   }},
        segment);
}

void append_arc(Point from, double rx, double ry, double x_axis_rotation_degrees, bool large_arc, bool sweep,
                Point to, std::vector<Segment>& out) {
    if (from == to) return;
    rx = std::abs(rx);
    ry = std::abs(ry);
    if (rx == 0.0 || ry == 0.0) {
        out.emplace_back(Line{from, to});
        return;
    }
    const double phi = x_axis_rotation_degrees * std::numbers::pi / 180.0;
    const double cos_phi = std::cos(phi);
    const double sin_phi = std::sin(phi);

    // The end points in the ellipse's own axes, centred between them.
    const double dx = 0.5 * (from.x - to.x);
    const double dy = 0.5 * (from.y - to.y);
    const double x1 = cos_phi * dx + sin_phi * dy;
    const double y1 = -sin_phi * dx + cos_phi * dy;

    const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
    if (lambda > 1.0) {
        rx *= std::sqrt(lambda);
        ry *= std::sqrt(lambda);
    }
    const double rx2 = rx * rx;
    const double ry2 = ry * ry;
    const double denominator = rx2 * y1 * y1 + ry2 * x1 * x1;
    const double numerator = rx2 * ry2 - denominator;
    double coefficient = denominator > 0.0 ? std::sqrt(std::max(0.0, numerator / denominator)) : 0.0;
    if (large_arc == sweep) coefficient = -coefficient;
    const double cx1 = coefficient * rx * y1 / ry;
    const double cy1 = -coefficient * ry * x1 / rx;
    const Point centre{cos_phi * cx1 - sin_phi * cy1 + 0.5 * (from.x + to.x),
                       sin_phi * cx1 + cos_phi * cy1 + 0.5 * (from.y + to.y)};

    const Point start_dir{(x1 - cx1) / rx, (y1 - cy1) / ry};
    const Point end_dir{(-x1 - cx1) / rx, (-y1 - cy1) / ry};
    const double theta = std::atan2(start_dir.y, start_dir.x);
    double sweep_angle = std::atan2(cross(start_dir, end_dir), dot(start_dir, end_dir));
    if (!sweep && sweep_angle > 0.0) sweep_angle -= 2.0 * std::numbers::pi;
    if (sweep && sweep_angle < 0.0) sweep_angle += 2.0 * std::numbers::pi;

    // A NaN sweep (coordinates too large for the ellipse's arithmetic) gives
    // one piece of NaN, which the path then refuses as out of range.
    const double quarters = std::abs(sweep_angle) / (0.5 * std::numbers::pi) - 1e-9;
    const int pieces = quarters > 1.0 ? static_cast<int>(std::ceil(quarters)) : 1;
    const double step = sweep_angle / pieces;
    const double handle = 4.0 / 3.0 * std::tan(step / 4.0);
    auto on_ellipse = [&](double angle) {
        const double ca = std::cos(angle);
        const double sa = std::sin(angle);
        return Point{centre.x + rx * ca * cos_phi - ry * sa * sin_phi, centre.y + rx * ca * sin_phi + ry * sa * cos_phi};
    };
    auto tangent = [&](double angle) {
        const double ca = std::cos(angle);
        const double sa = std::sin(angle);
        return Point{-rx * sa * cos_phi - ry * ca * sin_phi, -rx * sa * sin_phi + ry * ca * cos_phi};
    };
    Point current = from;
    for (int i = 0; i < pieces; ++i) {
        const double a1 = theta + i * step;
        const double a2 = a1 + step;
        const Point end = i + 1 == pieces ? to : on_ellipse(a2);
        out.emplace_back(CubicBez{current, current + handle * tangent(a1), end - handle * tangent(a2), end});
        current = end;
    }
}

}  // namespace zv::calibration
