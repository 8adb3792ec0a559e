/* What the memory check (memory.cpp) and the room the system tells
 * (memory_room.cpp) share: the rule that keeps the least room with where
 * it comes from. */
#ifndef HOSTGIS_MEMORY_INTERNAL_H
#define HOSTGIS_MEMORY_INTERNAL_H

#include <stdint.h>

#include <string>

#include "internal.h"

/* Keeps the smaller of the figure held and bytes; nonzero when bytes is
 * the one kept. */
int keep_least(int64_t bytes, int64_t *least);

/* Keeps the smaller room and the limit it comes from; nonzero when bytes
 * is the one kept. */
int take_least(int64_t bytes, enum hg_room_limit binding, struct memory_room *m);

#endif
