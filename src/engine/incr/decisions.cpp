/*
 * Gives each part of a pass's decisions the text a comparison shows for it.
 */
#include "engine/incr/decisions.h"

namespace tovik::incr {

std::string_view part_name(Part part) {
  switch (part) {
    case Part::Identified: return "identified";
    case Part::Shared: return "shared";
    case Part::Rows: return "rows";
    case Part::Target: return "target";
    case Part::MassDelete: return "mass delete";
    case Part::Twins: return "twins";
    case Part::Copies: return "copies";
    case Part::Adopted: return "adopted";
    case Part::Reports: return "reports";
    case Part::Notes: return "notes";
    case Part::Operations: return "operations";
    case Part::Steps: return "steps";
    case Part::FoldersMoving: return "folders moving";
    case Part::OutOfView: return "out of view";
  }
  // Reached only by a value that matches no enumerator; without a default case, a compiler that
  // warns about unhandled enumerators can point to a missing name.
  return "?";
}

}  // namespace tovik::incr
