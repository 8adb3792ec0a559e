/* Translation of the reporting library's texts, in the modules' domain. */
#ifndef REPORT_TRANSLATE_H
#define REPORT_TRANSLATE_H

#include "gis.h"

#ifndef _
#define _(text) G_gettext("orvanemods", text)
#endif

#endif
