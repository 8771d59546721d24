// The host's reading of printf formats from outside the program: which
// catalog texts may stand for a default text, and which frame formats of a
// plug-in may be used to build a name.
#include <gtest/gtest.h>

#include "host_internal.h"

namespace {

TEST(Formats, CatalogTextMustTakeTheDefaultsArguments) {
    struct {
        const char *cat, *def;
        bool fits;
    } cases[] = {
        {"%s %d", "%s %d", true},
        {"x %s", "a %s b %d", true},  // the first arguments only
        {"no conversions", "%s %d", true},
        {"%%d %s", "%s", true},  // "%%" consumes nothing
        {"%.3s|%-8s", "%s %s", true},
        {"%hd", "%d", true},  // promoted to int like %d
        {"%'d", "%d", true},
        {"%*d", "%d %d", true},  // a '*' width takes an int first
        {"%lld %zu %Lf %p", "%lld %zu %Lf %p", true},
        {"%d", "%s", false},
        {"%s %s", "%s", false},  // more than passed
        {"%n", "%s", false},
        {"%s%n", "%s %d", false},
        {"%1$s", "%s", false},  // by position
        {"%*d", "%d", false},
        {"%ld", "%d", false},
        {"%d", "%lld", false},
        {"%Lf", "%f", false},
        {"%zu", "%d", false},
        {"%ls", "%s", false},
        {"%q", "%d", false},  // unknown
        {"abc %", "%s", false},
        {"x", "%n", false},  // a default that cannot be read lets no text in
    };
    for (const auto &c : cases)
        EXPECT_EQ(kxhost::catalog_text_fits(c.cat, c.def), c.fits)
            << '"' << c.cat << "\" for \"" << c.def << '"';
}

TEST(Formats, FrameFormatTakesATextANumberAndATextInFewCharacters) {
    struct {
        const char *format;
        bool fits;
    } cases[] = {
        {"%s.%04d%s", true},  {"%s.%04.4d%s", true}, {"%s-%05d%s", true}, {"%-2s_%+d%s%%", true},
        {"%n%s.%d%s", false}, {"%s%ld%s", false},    {"%s%hd%s", false},  {"%s%*d%s", false},
        {"%s%123d%s", false}, {"%s%.100d%s", false}, {"%s%'d%s", false},  {"%s%x%s", false},
        {"%s%d", false},      {"%s%d%s%s", false},   {"%d%s%s", false},   {"%2$s%1$d%s", false},
        {"", false},          {"%s%d%s%", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kxhost::frame_format_fits(c.format), c.fits) << '"' << c.format << '"';
}

}  // namespace
