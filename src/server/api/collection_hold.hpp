#pragma once
// Holds Python's automatic cycle collections off, process-wide, while at least one hold is taken
// (GIL held): the first threshold is set to 0, which the collector reads as "never on its own".
// The thresholds the program had come back with the last release, unless the program set others
// meanwhile (those stand). gc.enable() and gc.disable() are left alone, so a program's calls of
// them keep their effect. A child forked while a hold is taken starts with the program's
// thresholds and no hold.
namespace vt::api::collection_hold {

void take();
void release();

}  // namespace vt::api::collection_hold
