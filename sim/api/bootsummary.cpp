/*
 * Turns the box's selection file before and after a boot, and the user's store's own, into the
 * lines boxsim prints, and decides whether the menu's choice goes back into that store.
 * bootSummary first describes the box's side (whether the menu ran, and whether it changed the
 * file), then, for a user's store only, compares that store with the box's result.
 * writtenBackWords gives the line printed once such a write is done.
 */
#include "bootsummary.h"

BootSummary bootSummary(const BootSummaryInput &in)
{
    BootSummary out;
    const StoreFileState &before = in.boxBefore, &after = in.boxAfter;
    const bool chosen = after.kind == StoreKind::regular;
    if (!in.menuRan)
        out.text = std::string("The menu did not run") +
                   (in.withArgs ? ": bootinit started with arguments hands over to the flash's "
                                  "init at once"
                                : " (no store device, or no menu)") +
                   "; the box's store has " + storeFileWords(after) + ".\n";
    else if (after != before && chosen)
        out.text = "The menu wrote the selection " + storeFileWords(after) + ".\n";
    else if (after != before)
        out.text = "The box's store had " + storeFileWords(before) + ", and has " +
                   storeFileWords(after) + " after the menu.\n";
    else if (chosen)
        out.text = "The menu left the selection file as it was: " + storeFileWords(after) + ".\n";
    else
        out.text = "The box's store has " + storeFileWords(after) + "; the menu wrote none.\n";
    if (!in.userStore) return out;
    const std::string store = storeFileWords(in.store);
    // Only a regular selection file left in the box can be written back; writeBack is set only
    // when it differs from the store's own and --write was given, and then no line is added here,
    // so the caller writes it and prints writtenBackWords.
    if (!chosen)
        out.text += "Your store has " + store +
                    (in.write ? "; there is nothing to write back" : "") + ".\n";
    else if (after == in.store)
        out.text +=
            "Your store has the same, " + store + (in.write ? "; nothing was written" : "") + ".\n";
    else if (!in.write)
        out.text += "Your store still has " + store + "; --write writes " + storeFileWords(after) +
                    " into it.\n";
    else
        out.writeBack = true;
    return out;
}

std::string writtenBackWords(const std::string &path, const BootSummaryInput &in, bool inPlace)
{
    return "Written back to " + path + ": its selection file had " + storeFileWords(in.store) +
           ", now " + storeFileWords(in.boxAfter) +
           (inPlace ? " (rewritten in place: the medium had no room for a temporary file)" : "") +
           ".\n";
}
