// SPDX-License-Identifier: AGPL-3.0-or-later
// The document's changes and its writing through MuPDF's PDF layer (MuPdfEdit.h).

#include "server/engine/MuPdfEdit.h"

#include "server/engine/MuPdfFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace folio::server::mupdf {

namespace {

// The catalog's entry for the document's interactive form, under the key that the file format
// gives it, spelt out in this one place.
constexpr char kFormEntry[] = {'A', 'c', 'r', 'o', 'F', 'o', 'r', 'm', '\0'};

// The interactive form of `pdf`, or null where it has none.
pdf_obj* formOf(fz_context* ctx, pdf_document* pdf)
{
    return pdf_dict_gets(ctx, pdf_dict_get(ctx, pdf_trailer(ctx, pdf), PDF_NAME(Root)), kFormEntry);
}

// Takes `node` out of the kids of its parent field or, at the top, out of the form's fields; a
// field left without kids goes the same way.
void dropFromForm(fz_context* ctx, pdf_obj* fields, pdf_obj* node)
{
    for (int depth = 0; node && depth < 32; ++depth) {
        pdf_obj* parent = pdf_dict_get(ctx, node, PDF_NAME(Parent));
        pdf_obj* list = pdf_is_dict(ctx, parent) ? pdf_dict_get(ctx, parent, PDF_NAME(Kids)) : fields;
        const int at = pdf_array_find(ctx, list, node);
        if (at < 0)
            return;
        pdf_array_delete(ctx, list, at);
        if (!pdf_is_dict(ctx, parent) || pdf_array_len(ctx, list) > 0)
            return;
        node = parent;
    }
}

} // namespace

void deletePages(fz_context* ctx, pdf_document* pdf, int first, int last)
{
    // The widgets of the pages deleted leave the form first: the form would otherwise keep them,
    // and through them the pages, in every file written.
    pdf_obj* fields = pdf_dict_get(ctx, formOf(ctx, pdf), PDF_NAME(Fields));
    for (int page = first; pdf_is_array(ctx, fields) && page <= last; ++page) {
        pdf_obj* annots = pdf_dict_get(ctx, pdf_lookup_page_obj(ctx, pdf, page), PDF_NAME(Annots));
        const int length = pdf_array_len(ctx, annots);
        for (int i = 0; i < length; ++i) {
            pdf_obj* annot = pdf_array_get(ctx, annots, i);
            if (pdf_name_eq(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)), PDF_NAME(Widget)))
                dropFromForm(ctx, fields, annot);
        }
    }
    pdf_delete_page_range(ctx, pdf, first, last + 1);
}

namespace {

// The page objects of the page tree under `node`, in order, appended to `pages` (at most `most`).
// Each page is found once, where MuPDF's lookup by number walks the tree again for every page; a
// tree too deep or holding more than `most` ends the walk, and the caller then looks pages up by
// number as MuPDF does. Throws MuPDF's error.
void collectPages(fz_context* ctx, pdf_obj* node, pdf_obj** pages, int* found, int most, int depth)
{
    pdf_obj* kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
    if (!pdf_is_array(ctx, kids)) {
        if (*found < most)
            pages[*found] = node;
        ++*found;
        return;
    }
    if (depth > 32)
        return;
    const int length = pdf_array_len(ctx, kids);
    for (int i = 0; i < length && *found <= most; ++i)
        collectPages(ctx, pdf_array_get(ctx, kids, i), pages, found, most, depth + 1);
}

// What MuPDF's page grafting copies of a page: its contents, resources, boxes, rotation and scale
// (inherited ones included), and its transparency group. Answers the new page object, not yet in
// the page tree, for the caller to drop.
pdf_obj* graftedPage(fz_context* ctx, pdf_graft_map* map, pdf_document* pdf, pdf_obj* page)
{
    static pdf_obj* const kKeys[] = {PDF_NAME(Contents), PDF_NAME(Resources), PDF_NAME(MediaBox), PDF_NAME(CropBox),
                                     PDF_NAME(BleedBox), PDF_NAME(TrimBox),   PDF_NAME(ArtBox),   PDF_NAME(Rotate),
                                     PDF_NAME(UserUnit), PDF_NAME(Group)};
    pdf_obj* dict = pdf_new_dict(ctx, pdf, 8);
    pdf_obj* ref = nullptr;
    fz_var(ref);
    fz_try(ctx)
    {
        pdf_dict_put(ctx, dict, PDF_NAME(Type), PDF_NAME(Page));
        for (pdf_obj* key : kKeys) {
            if (pdf_obj* value = pdf_dict_get_inheritable(ctx, page, key))
                pdf_dict_put_drop(ctx, dict, key, pdf_graft_mapped_object(ctx, map, value));
        }
        ref = pdf_add_object(ctx, pdf, dict);
    }
    fz_always(ctx) { pdf_drop_obj(ctx, dict); }
    fz_catch(ctx) { fz_rethrow(ctx); }
    return ref;
}

// Finds page `page` below the node `*parent`: answers the node that holds it in `*parent` and its
// place among that node's kids in `*index`, as MuPDF's own lookup does (a kid with kids of its own
// is a node, counting the pages its Count gives). Throws MuPDF's error for a page not in the tree.
void locatePage(fz_context* ctx, int page, pdf_obj** parent, int* index)
{
    int skip = page;
    for (int depth = 0; depth < 64; ++depth) {
        pdf_obj* kids = pdf_dict_get(ctx, *parent, PDF_NAME(Kids));
        const int length = pdf_array_len(ctx, kids);
        pdf_obj* below = nullptr;
        for (int i = 0; i < length && !below; ++i) {
            pdf_obj* kid = pdf_array_get(ctx, kids, i);
            if (pdf_is_array(ctx, pdf_dict_get(ctx, kid, PDF_NAME(Kids)))) {
                const int count = static_cast<int>(pdf_dict_get_int(ctx, kid, PDF_NAME(Count)));
                if (skip < count)
                    below = kid;
                else
                    skip -= count;
            } else if (skip == 0) {
                *index = i;
                return;
            } else {
                --skip;
            }
        }
        if (!below)
            break;
        *parent = below;
    }
    fz_throw(ctx, FZ_ERROR_GENERIC, "cannot find page %d in the page tree", page + 1);
}

// Places the page objects `refs` before page `at` of the tree (at the end when `at` is the page
// count), all into the node that holds the page they go before, as MuPDF's insertion of one page
// does; the node is found once, where inserting them one at a time walks the tree again for each.
void insertIntoTree(fz_context* ctx, pdf_document* pdf, int at, pdf_obj* const* refs, int count)
{
    const int pages = pdf_count_pages(ctx, pdf);
    pdf_obj* parent = pdf_dict_getp(ctx, pdf_trailer(ctx, pdf), "Root/Pages");
    int index = 0;
    if (pages > 0) {
        const bool append = at >= pages;
        locatePage(ctx, append ? pages - 1 : at, &parent, &index);
        if (append)
            ++index;
    }
    pdf_obj* kids = pdf_dict_get(ctx, parent, PDF_NAME(Kids));
    if (!pdf_is_array(ctx, kids))
        fz_throw(ctx, FZ_ERROR_GENERIC, "malformed page tree");
    for (int i = 0; i < count; ++i) {
        if (index + i >= pdf_array_len(ctx, kids))
            pdf_array_push(ctx, kids, refs[i]);
        else
            pdf_array_insert(ctx, kids, refs[i], index + i);
        pdf_dict_put(ctx, refs[i], PDF_NAME(Parent), parent);
    }
    // Every node above holds that many pages more; a tree with a cycle in its parents ends here.
    for (int depth = 0; parent && depth < 64; ++depth) {
        pdf_dict_put_int(ctx, parent, PDF_NAME(Count), pdf_dict_get_int(ctx, parent, PDF_NAME(Count)) + count);
        parent = pdf_dict_get(ctx, parent, PDF_NAME(Parent));
    }
}

// A page of the source that is inserted, by its object number, and its copy.
struct Landing {
    int number;
    pdf_obj* copy;
};

// The pages inserted: the source's pages first to first + count - 1, their copies in that order,
// and the same by the source page's object number, in its order.
struct Inserted {
    int first;
    int count;
    pdf_obj* const* copies;
    const Landing* byNumber;
};

// The copy of the source's page `page` (an indirect reference, or a page number as some files give
// it) among the pages inserted; null for a page left behind.
pdf_obj* landingOf(fz_context* ctx, pdf_obj* page, const Inserted& inserted)
{
    if (pdf_is_int(ctx, page)) {
        const int64_t number = pdf_to_int(ctx, page);
        return number >= inserted.first && number < inserted.first + inserted.count
                   ? inserted.copies[number - inserted.first]
                   : nullptr;
    }
    if (!pdf_is_indirect(ctx, page))
        return nullptr;
    const int number = pdf_to_num(ctx, page);
    const Landing* end = inserted.byNumber + inserted.count;
    const Landing* found =
        std::lower_bound(inserted.byNumber, end, number, [](const Landing& l, int n) { return l.number < n; });
    return found != end && found->number == number ? found->copy : nullptr;
}

// The explicit destination (an array that starts with the page) that `dest` of the source is or
// names; null for none.
pdf_obj* explicitDestination(fz_context* ctx, pdf_document* source, pdf_obj* dest)
{
    if (pdf_is_name(ctx, dest) || pdf_is_string(ctx, dest))
        dest = pdf_lookup_dest(ctx, source, dest);
    if (pdf_is_dict(ctx, dest))
        dest = pdf_dict_get(ctx, dest, PDF_NAME(D));
    return pdf_is_array(ctx, dest) && pdf_array_len(ctx, dest) >= 1 ? dest : nullptr;
}

// The destination a link or GoTo action of the source leads to, made for `pdf`: an explicit one
// (a named destination looked up in the source) whose page is the copy of the source's page. Null
// when it leads to a page that was not inserted, or nowhere.
pdf_obj* mappedDestination(fz_context* ctx, pdf_document* pdf, pdf_document* source, pdf_obj* named,
                           const Inserted& inserted)
{
    pdf_obj* dest = explicitDestination(ctx, source, named);
    if (!dest)
        return nullptr;
    pdf_obj* page = landingOf(ctx, pdf_array_get(ctx, dest, 0), inserted);
    if (!page)
        return nullptr;
    const int length = pdf_array_len(ctx, dest);
    pdf_obj* mapped = pdf_new_array(ctx, pdf, length);
    fz_var(named);
    fz_var(dest);
    fz_try(ctx)
    {
        pdf_array_push(ctx, mapped, page);
        // The rest are the kind of view and its numbers, names and numbers that belong to no
        // document.
        for (int i = 1; i < length; ++i) {
            pdf_obj* item = pdf_array_get(ctx, dest, i);
            pdf_array_push(ctx, mapped,
                           pdf_is_indirect(ctx, item) || pdf_is_array(ctx, item) || pdf_is_dict(ctx, item) ? PDF_NULL
                                                                                                           : item);
        }
    }
    fz_catch(ctx)
    {
        pdf_drop_obj(ctx, mapped);
        fz_rethrow(ctx);
    }
    return mapped;
}

// Whether `obj` leads, through what it holds, to a page or a node of the page tree: copying it
// would copy those, and through their parents the source's whole page tree. A value too deep or
// too large to walk counts as leading there.
bool reachesPageTree(fz_context* ctx, pdf_obj* obj, int depth, int* budget)
{
    if (--*budget < 0 || depth > 24)
        return true;
    if (pdf_is_dict(ctx, obj)) {
        pdf_obj* type = pdf_dict_get(ctx, obj, PDF_NAME(Type));
        if (pdf_name_eq(ctx, type, PDF_NAME(Page)) || pdf_name_eq(ctx, type, PDF_NAME(Pages)))
            return true;
        const int length = pdf_dict_len(ctx, obj);
        for (int i = 0; i < length; ++i) {
            pdf_obj* key = pdf_dict_get_key(ctx, obj, i);
            // A page's parent is what an annotation names its page by, and never anything else.
            if (pdf_name_eq(ctx, key, PDF_NAME(P)) ||
                reachesPageTree(ctx, pdf_dict_get_val(ctx, obj, i), depth + 1, budget))
                return true;
        }
    } else if (pdf_is_array(ctx, obj)) {
        const int length = pdf_array_len(ctx, obj);
        for (int i = 0; i < length; ++i) {
            if (reachesPageTree(ctx, pdf_array_get(ctx, obj, i), depth + 1, budget))
                return true;
        }
    }
    return false;
}

// Where an annotation's key names another annotation of the same page (a popup and its note, a
// reply and what it answers): the copy of that one, or null when it is not among them.
pdf_obj* siblingCopy(fz_context* ctx, pdf_obj* value, pdf_obj* annots, pdf_obj* const* copies, int length)
{
    if (!pdf_is_indirect(ctx, value))
        return nullptr;
    for (int i = 0; i < length; ++i) {
        if (copies[i] && pdf_objcmp(ctx, pdf_array_get(ctx, annots, i), value) == 0)
            return copies[i];
    }
    return nullptr;
}

// Fills `copy`, the copy of the source's annotation `annot` on `page`, from it: its page is the
// new one, the annotations it names are their copies, its destination is `dest` where it has one,
// and what it would bring of the source's page tree (or its structure tree, not carried over)
// stays behind. The page's other values are grafted; those of the document itself are shared.
void fillAnnotation(fz_context* ctx, pdf_graft_map* map, bool own, pdf_obj* copy, pdf_obj* annot, pdf_obj* page,
                    pdf_obj* dest, pdf_obj* annots, pdf_obj* const* copies, int length)
{
    const int keys = pdf_dict_len(ctx, annot);
    for (int k = 0; k < keys; ++k) {
        pdf_obj* key = pdf_dict_get_key(ctx, annot, k);
        pdf_obj* value = pdf_dict_get_val(ctx, annot, k);
        if (pdf_name_eq(ctx, key, PDF_NAME(P))) {
            pdf_dict_put(ctx, copy, key, page);
        } else if (pdf_name_eq(ctx, key, PDF_NAME(Popup)) || pdf_name_eq(ctx, key, PDF_NAME(Parent)) ||
                   pdf_name_eq(ctx, key, PDF_NAME(IRT))) {
            if (pdf_obj* sibling = siblingCopy(ctx, value, annots, copies, length))
                pdf_dict_put(ctx, copy, key, sibling);
        } else if (pdf_name_eq(ctx, key, PDF_NAME(Dest)) || pdf_name_eq(ctx, key, PDF_NAME(A))) {
            if (dest)
                continue; // put below, once
            if (own)
                pdf_dict_put_drop(ctx, copy, key,
                                  pdf_is_indirect(ctx, value) ? pdf_keep_obj(ctx, value)
                                                              : pdf_deep_copy_obj(ctx, value));
            else if (int budget = 10000; !reachesPageTree(ctx, value, 0, &budget))
                pdf_dict_put_drop(ctx, copy, key, pdf_graft_mapped_object(ctx, map, value));
        } else if (pdf_name_eq(ctx, key, PDF_NAME(StructParent))) {
            continue;
        } else if (own) {
            pdf_dict_put_drop(ctx, copy, key,
                              pdf_is_indirect(ctx, value) ? pdf_keep_obj(ctx, value) : pdf_deep_copy_obj(ctx, value));
        } else if (int budget = 10000; !reachesPageTree(ctx, value, 0, &budget)) {
            pdf_dict_put_drop(ctx, copy, key, pdf_graft_mapped_object(ctx, map, value));
        }
    }
    if (dest)
        pdf_dict_put(ctx, copy, PDF_NAME(Dest), dest);
}

// The destination of an annotation that leads somewhere in its document (a link's, or a GoTo
// action's): the value to map, or null for one that leads elsewhere or nowhere.
pdf_obj* internalDestination(fz_context* ctx, pdf_obj* annot)
{
    if (pdf_obj* dest = pdf_dict_get(ctx, annot, PDF_NAME(Dest)))
        return dest;
    pdf_obj* action = pdf_dict_get(ctx, annot, PDF_NAME(A));
    if (pdf_name_eq(ctx, pdf_dict_get(ctx, action, PDF_NAME(S)), PDF_NAME(GoTo)))
        return pdf_dict_get(ctx, action, PDF_NAME(D));
    return nullptr;
}

// Copies the annotations of the source's page `from` onto `to`, its copy in `pdf`: links to pages
// inserted with it lead to their copies, links to pages left behind are left behind too, and
// annotations that name each other name each other's copies. The widgets of form fields are
// copied too (from another document) and added, with their copies, to `widgets` and `widgetCopies`
// for copyFields to give them their fields; a page copied within its document leaves its widgets
// behind, since their fields are the document's already.
void copyAnnotations(fz_context* ctx, pdf_graft_map* map, pdf_document* pdf, pdf_document* source, pdf_obj* from,
                     pdf_obj* to, const Inserted& inserted, pdf_obj* widgets, pdf_obj* widgetCopies)
{
    pdf_obj* annots = pdf_dict_get(ctx, from, PDF_NAME(Annots));
    const int length = pdf_array_len(ctx, annots);
    if (length == 0)
        return;
    const bool own = source == pdf;
    pdf_obj** copies = static_cast<pdf_obj**>(fz_calloc(ctx, length, sizeof(pdf_obj*)));
    pdf_obj** dests = static_cast<pdf_obj**>(fz_calloc(ctx, length, sizeof(pdf_obj*)));
    pdf_obj* list = nullptr;
    fz_var(list);
    fz_try(ctx)
    {
        // First the copies, so that annotations that name each other can be given each other's.
        for (int i = 0; i < length; ++i) {
            pdf_obj* annot = pdf_array_get(ctx, annots, i);
            if (!pdf_is_dict(ctx, annot) ||
                (own && pdf_name_eq(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)), PDF_NAME(Widget))))
                continue;
            if (pdf_obj* dest = internalDestination(ctx, annot); dest && !own) {
                dests[i] = mappedDestination(ctx, pdf, source, dest, inserted);
                if (!dests[i])
                    continue;
            }
            copies[i] = pdf_add_new_dict(ctx, pdf, pdf_dict_len(ctx, annot));
        }
        list = pdf_new_array(ctx, pdf, length);
        for (int i = 0; i < length; ++i) {
            if (!copies[i])
                continue;
            pdf_obj* annot = pdf_array_get(ctx, annots, i);
            fillAnnotation(ctx, map, own, copies[i], annot, to, dests[i], annots, copies, length);
            pdf_array_push(ctx, list, copies[i]);
            if (pdf_name_eq(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)), PDF_NAME(Widget))) {
                pdf_array_push(ctx, widgets, annot);
                pdf_array_push(ctx, widgetCopies, copies[i]);
            }
        }
        if (pdf_array_len(ctx, list) > 0)
            pdf_dict_put(ctx, to, PDF_NAME(Annots), list);
    }
    fz_always(ctx)
    {
        pdf_drop_obj(ctx, list);
        for (int i = 0; i < length; ++i) {
            pdf_drop_obj(ctx, copies[i]);
            pdf_drop_obj(ctx, dests[i]);
        }
        fz_free(ctx, copies);
        fz_free(ctx, dests);
    }
    fz_catch(ctx) { fz_rethrow(ctx); }
}

// The position of `obj` (an indirect reference) in `array`, or -1.
int indexOf(fz_context* ctx, pdf_obj* array, pdf_obj* obj)
{
    const int length = pdf_array_len(ctx, array);
    for (int i = 0; i < length; ++i) {
        if (pdf_objcmp(ctx, pdf_array_get(ctx, array, i), obj) == 0)
            return i;
    }
    return -1;
}

// Copies into `copy` the values of the source's field `field` that are the field's own: not its
// kids, its parent or a page, nor what would drag in the source's page tree.
void fillField(fz_context* ctx, pdf_graft_map* map, pdf_obj* copy, pdf_obj* field)
{
    const int keys = pdf_dict_len(ctx, field);
    for (int k = 0; k < keys; ++k) {
        pdf_obj* key = pdf_dict_get_key(ctx, field, k);
        if (pdf_name_eq(ctx, key, PDF_NAME(Kids)) || pdf_name_eq(ctx, key, PDF_NAME(Parent)) ||
            pdf_name_eq(ctx, key, PDF_NAME(P)))
            continue;
        pdf_obj* value = pdf_dict_get_val(ctx, field, k);
        if (int budget = 10000; !reachesPageTree(ctx, value, 0, &budget))
            pdf_dict_put_drop(ctx, copy, key, pdf_graft_mapped_object(ctx, map, value));
    }
}

// Adds `field`, a copied field at the top of its hierarchy, to the form's fields, renamed (its
// name with "-2", "-3" and so on after it) where the form has a field of its name already: two
// fields of one name are one field, whose value each would change in the other.
void addTopField(fz_context* ctx, pdf_obj* fields, pdf_obj* field)
{
    const char* given = pdf_dict_get_text_string(ctx, field, PDF_NAME(T));
    const int length = pdf_array_len(ctx, fields);
    const auto taken = [&](const char* name) {
        for (int i = 0; i < length; ++i) {
            if (std::strcmp(pdf_dict_get_text_string(ctx, pdf_array_get(ctx, fields, i), PDF_NAME(T)), name) == 0)
                return true;
        }
        return false;
    };
    if (*given && taken(given)) {
        char name[512];
        for (int n = 2; n < 10000; ++n) {
            fz_snprintf(name, sizeof name, "%s-%d", given, n);
            if (!taken(name))
                break;
        }
        pdf_dict_put_text_string(ctx, field, PDF_NAME(T), name);
    }
    pdf_array_push(ctx, fields, field);
}

// The form of `pdf` (made where it has none), with what the source's form gives its fields to draw
// with where `pdf`'s does not: its default resources (the fonts of fields by name), its default
// appearance and alignment, and whether appearances are to be made anew.
pdf_obj* formFor(fz_context* ctx, pdf_graft_map* map, pdf_document* pdf, pdf_document* source)
{
    pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, pdf), PDF_NAME(Root));
    pdf_obj* form = formOf(ctx, pdf);
    if (!pdf_is_dict(ctx, form)) {
        form = pdf_new_dict(ctx, pdf, 4);
        pdf_dict_puts_drop(ctx, root, kFormEntry, form);
    }
    if (!pdf_is_array(ctx, pdf_dict_get(ctx, form, PDF_NAME(Fields))))
        pdf_dict_put_array(ctx, form, PDF_NAME(Fields), 8);
    pdf_obj* theirs = formOf(ctx, source);
    for (const char* key : {"DA", "Q", "NeedAppearances"}) {
        pdf_obj* value = pdf_dict_gets(ctx, theirs, key);
        if (value && !pdf_dict_gets(ctx, form, key))
            pdf_dict_puts_drop(ctx, form, key, pdf_graft_mapped_object(ctx, map, value));
    }
    pdf_obj* fonts = pdf_dict_getp(ctx, theirs, "DR/Font");
    const int count = pdf_dict_len(ctx, fonts);
    if (count > 0) {
        pdf_obj* resources = pdf_dict_get(ctx, form, PDF_NAME(DR));
        if (!pdf_is_dict(ctx, resources))
            resources = pdf_dict_put_dict(ctx, form, PDF_NAME(DR), 1);
        pdf_obj* ours = pdf_dict_get(ctx, resources, PDF_NAME(Font));
        if (!pdf_is_dict(ctx, ours))
            ours = pdf_dict_put_dict(ctx, resources, PDF_NAME(Font), count);
        for (int i = 0; i < count; ++i) {
            pdf_obj* name = pdf_dict_get_key(ctx, fonts, i);
            if (!pdf_dict_get(ctx, ours, name))
                pdf_dict_put_drop(ctx, ours, name, pdf_graft_mapped_object(ctx, map, pdf_dict_get_val(ctx, fonts, i)));
        }
    }
    return pdf_dict_get(ctx, form, PDF_NAME(Fields));
}

// Gives the copied widgets their fields: the fields above each widget (those of the source that
// lead to a widget inserted), copied once and holding only the widgets and fields copied, the
// topmost ones added to `pdf`'s form. A widget that is its own field is added itself.
void copyFields(fz_context* ctx, pdf_graft_map* map, pdf_document* pdf, pdf_document* source, pdf_obj* widgets,
                pdf_obj* widgetCopies)
{
    const int count = pdf_array_len(ctx, widgets);
    if (count == 0)
        return;
    pdf_obj* fields = formFor(ctx, map, pdf, source);
    pdf_obj* seen = pdf_new_array(ctx, source, 8);
    pdf_obj* made = nullptr;
    fz_var(made);
    fz_try(ctx)
    {
        made = pdf_new_array(ctx, pdf, 8);
        for (int i = 0; i < count; ++i) {
            pdf_obj* node = pdf_array_get(ctx, widgets, i);
            pdf_obj* copy = pdf_array_get(ctx, widgetCopies, i);
            for (int depth = 0;; ++depth) {
                pdf_obj* parent = pdf_dict_get(ctx, node, PDF_NAME(Parent));
                if (!pdf_is_dict(ctx, parent) || depth >= 32) {
                    addTopField(ctx, fields, copy);
                    break;
                }
                // A field met already holds the copy, and what is above it is there.
                if (const int at = indexOf(ctx, seen, parent); at >= 0) {
                    pdf_obj* above = pdf_array_get(ctx, made, at);
                    pdf_dict_put(ctx, copy, PDF_NAME(Parent), above);
                    pdf_array_push(ctx, pdf_dict_get(ctx, above, PDF_NAME(Kids)), copy);
                    break;
                }
                pdf_obj* above = pdf_add_new_dict(ctx, pdf, pdf_dict_len(ctx, parent));
                pdf_array_push_drop(ctx, made, above);
                pdf_array_push(ctx, seen, parent);
                fillField(ctx, map, above, parent);
                pdf_dict_put_array(ctx, above, PDF_NAME(Kids), 2);
                pdf_dict_put(ctx, copy, PDF_NAME(Parent), above);
                pdf_array_push(ctx, pdf_dict_get(ctx, above, PDF_NAME(Kids)), copy);
                node = parent;
                copy = above;
            }
        }
    }
    fz_always(ctx)
    {
        pdf_drop_obj(ctx, made);
        pdf_drop_obj(ctx, seen);
    }
    fz_catch(ctx) { fz_rethrow(ctx); }
}

} // namespace

void insertPages(fz_context* ctx, pdf_document* pdf, int at, pdf_document* source, int first, int count)
{
    // The source's pages are all found (and copied) before the tree changes, so that pages taken
    // from the document itself are the ones it had before the insertion.
    const int total = pdf_count_pages(ctx, source);
    pdf_obj** pages = static_cast<pdf_obj**>(fz_calloc(ctx, total > 0 ? total : 1, sizeof(pdf_obj*)));
    pdf_obj** refs = nullptr;
    pdf_obj** sources = nullptr;
    Landing* landings = nullptr;
    pdf_graft_map* map = nullptr;
    pdf_obj* widgets = nullptr;
    pdf_obj* widgetCopies = nullptr;
    fz_var(refs);
    fz_var(sources);
    fz_var(landings);
    fz_var(map);
    fz_var(widgets);
    fz_var(widgetCopies);
    fz_try(ctx)
    {
        widgets = pdf_new_array(ctx, source, 4);
        widgetCopies = pdf_new_array(ctx, pdf, 4);
        refs = static_cast<pdf_obj**>(fz_calloc(ctx, count, sizeof(pdf_obj*)));
        sources = static_cast<pdf_obj**>(fz_calloc(ctx, count, sizeof(pdf_obj*)));
        landings = static_cast<Landing*>(fz_calloc(ctx, count, sizeof(Landing)));
        int found = 0;
        collectPages(ctx, pdf_dict_getp(ctx, pdf_trailer(ctx, source), "Root/Pages"), pages, &found, total, 0);
        map = pdf_new_graft_map(ctx, pdf);
        for (int i = 0; i < count; ++i) {
            sources[i] = found == total ? pages[first + i] : pdf_lookup_page_obj(ctx, source, first + i);
            refs[i] = graftedPage(ctx, map, pdf, sources[i]);
            landings[i] = {pdf_to_num(ctx, sources[i]), refs[i]};
        }
        // The annotations once every copy is made, since links lead from one page to another.
        std::sort(landings, landings + count, [](const Landing& l, const Landing& r) { return l.number < r.number; });
        const Inserted inserted {first, count, refs, landings};
        for (int i = 0; i < count; ++i)
            copyAnnotations(ctx, map, pdf, source, sources[i], refs[i], inserted, widgets, widgetCopies);
        copyFields(ctx, map, pdf, source, widgets, widgetCopies);
        insertIntoTree(ctx, pdf, at, refs, count);
    }
    fz_always(ctx)
    {
        if (refs) {
            for (int i = 0; i < count; ++i)
                pdf_drop_obj(ctx, refs[i]);
        }
        fz_free(ctx, refs);
        fz_free(ctx, sources);
        fz_free(ctx, landings);
        pdf_drop_obj(ctx, widgets);
        pdf_drop_obj(ctx, widgetCopies);
        pdf_drop_graft_map(ctx, map);
        fz_free(ctx, pages);
    }
    fz_catch(ctx) { fz_rethrow(ctx); }
}

namespace {

bool leadsInto(const fz_outline* node, int first, int count);

// Whether an outline entry, or one below it, leads to a page in the range.
bool reaches(const fz_outline* node, int first, int count)
{
    return (node->page.page >= first && node->page.page < first + count) || leadsInto(node->down, first, count);
}

// Whether an entry of this level, from `node` on, reaches the range.
bool leadsInto(const fz_outline* node, int first, int count)
{
    for (; node; node = node->next) {
        if (reaches(node, first, count))
            return true;
    }
    return false;
}

int addEntries(fz_context* ctx, pdf_document* pdf, pdf_obj* parent, const fz_outline* node, int at, int first, int count);

// Adds the entry `node` (and those below it that reach the range) as the last child of `parent`.
// A function of its own, so that no variable the loop changes lives across MuPDF's setjmp.
void addEntry(fz_context* ctx, pdf_document* pdf, pdf_obj* parent, const fz_outline* node, int at, int first, int count)
{
    pdf_obj* item = pdf_add_new_dict(ctx, pdf, 6);
    fz_try(ctx)
    {
        pdf_dict_put_text_string(ctx, item, PDF_NAME(Title), node->title ? node->title : "");
        pdf_dict_put(ctx, item, PDF_NAME(Parent), parent);
        const int page = node->page.page;
        const int target = page >= first && page < first + count ? at + (page - first) : at;
        pdf_obj* dest = pdf_dict_put_array(ctx, item, PDF_NAME(Dest), 5);
        pdf_array_push(ctx, dest, pdf_lookup_page_obj(ctx, pdf, target));
        pdf_array_push(ctx, dest, PDF_NAME(XYZ));
        pdf_array_push(ctx, dest, PDF_NULL);
        pdf_array_push(ctx, dest, PDF_NULL);
        pdf_array_push(ctx, dest, PDF_NULL);
        pdf_obj* last = pdf_dict_get(ctx, parent, PDF_NAME(Last));
        if (last) {
            pdf_dict_put(ctx, last, PDF_NAME(Next), item);
            pdf_dict_put(ctx, item, PDF_NAME(Prev), last);
        } else {
            pdf_dict_put(ctx, parent, PDF_NAME(First), item);
        }
        pdf_dict_put(ctx, parent, PDF_NAME(Last), item);
        const int below = addEntries(ctx, pdf, item, node->down, at, first, count);
        if (below > 0)
            pdf_dict_put_int(ctx, item, PDF_NAME(Count), node->is_open ? below : -below);
    }
    fz_always(ctx) { pdf_drop_obj(ctx, item); }
    fz_catch(ctx) { fz_rethrow(ctx); }
}

// Adds the entries of `node` and its followers that lead into the range (or hold entries that do)
// as the last children of `parent`; answers how many entries were added at this level.
int addEntries(fz_context* ctx, pdf_document* pdf, pdf_obj* parent, const fz_outline* node, int at, int first, int count)
{
    int added = 0;
    for (; node; node = node->next) {
        if (!reaches(node, first, count))
            continue;
        addEntry(ctx, pdf, parent, node, at, first, count);
        ++added;
    }
    if (added > 0) {
        const int64_t had = pdf_dict_get_int(ctx, parent, PDF_NAME(Count));
        pdf_dict_put_int(ctx, parent, PDF_NAME(Count), had >= 0 ? had + added : had - added);
    }
    return added;
}

} // namespace

void copyOutline(fz_context* ctx, pdf_document* pdf, int at, pdf_document* source, int first, int count)
{
    fz_outline* outline = fz_load_outline(ctx, &source->super);
    if (!outline || !leadsInto(outline, first, count)) {
        fz_drop_outline(ctx, outline);
        return;
    }
    fz_try(ctx)
    {
        pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, pdf), PDF_NAME(Root));
        pdf_obj* outlines = pdf_dict_get(ctx, root, PDF_NAME(Outlines));
        if (!pdf_is_dict(ctx, outlines)) {
            outlines = pdf_add_new_dict(ctx, pdf, 4);
            pdf_dict_put(ctx, outlines, PDF_NAME(Type), PDF_NAME(Outlines));
            pdf_dict_put_drop(ctx, root, PDF_NAME(Outlines), outlines);
        }
        addEntries(ctx, pdf, outlines, outline, at, first, count);
    }
    fz_always(ctx) { fz_drop_outline(ctx, outline); }
    fz_catch(ctx) { fz_rethrow(ctx); }
}

void moveTextAnnotations(fz_context* ctx, pdf_document* pdf, int from, int to)
{
    pdf_obj* old = pdf_lookup_page_obj(ctx, pdf, from);
    pdf_obj* page = pdf_lookup_page_obj(ctx, pdf, to);
    pdf_obj* annots = pdf_dict_get(ctx, old, PDF_NAME(Annots));
    const int length = pdf_array_len(ctx, annots);
    for (int i = 0; i < length; ++i) {
        pdf_obj* annot = pdf_array_get(ctx, annots, i);
        if (!pdf_name_eq(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)), PDF_NAME(Text)))
            continue;
        pdf_obj* list = pdf_dict_get(ctx, page, PDF_NAME(Annots));
        if (!pdf_is_array(ctx, list))
            list = pdf_dict_put_array(ctx, page, PDF_NAME(Annots), 4);
        pdf_array_push(ctx, list, annot);
        pdf_dict_put(ctx, annot, PDF_NAME(P), page);
        // Its pop-up, where the page holds it, goes with it.
        pdf_obj* popup = pdf_dict_get(ctx, annot, PDF_NAME(Popup));
        for (int j = 0; popup && j < length; ++j) {
            if (pdf_objcmp(ctx, pdf_array_get(ctx, annots, j), popup) == 0) {
                pdf_array_push(ctx, list, popup);
                pdf_dict_put(ctx, popup, PDF_NAME(P), page);
                break;
            }
        }
    }
}

void movePage(fz_context* ctx, pdf_document* pdf, int after, int page)
{
    if (page == after || page == after + 1)
        return;
    pdf_obj* moved = pdf_keep_obj(ctx, pdf_lookup_page_obj(ctx, pdf, page));
    fz_try(ctx)
    {
        pdf_delete_page(ctx, pdf, page);
        // The pages after the one taken out have moved down by one.
        pdf_insert_page(ctx, pdf, page > after ? after + 1 : after, moved);
    }
    fz_always(ctx) { pdf_drop_obj(ctx, moved); }
    fz_catch(ctx) { fz_rethrow(ctx); }
}

namespace {

// The page's rectangle as it is shown, in MuPDF's space, and the matrix from the file's space to it.
fz_rect shownBounds(fz_context* ctx, pdf_obj* page, fz_matrix* ctm)
{
    fz_rect mediabox;
    pdf_page_obj_transform(ctx, page, &mediabox, ctm);
    return fz_transform_rect(mediabox, *ctm);
}

} // namespace

void cropPage(fz_context* ctx, pdf_document* pdf, int page, const PageRect& box)
{
    pdf_obj* obj = pdf_lookup_page_obj(ctx, pdf, page);
    fz_matrix ctm;
    const fz_rect shown = shownBounds(ctx, obj, &ctm);
    const fz_rect wanted = fz_make_rect(static_cast<float>(shown.x0 + box.x0), static_cast<float>(shown.y0 + box.y0),
                                        static_cast<float>(shown.x0 + box.x1), static_cast<float>(shown.y0 + box.y1));
    fz_rect crop = fz_transform_rect(wanted, fz_invert_matrix(ctm));
    const fz_rect media = pdf_to_rect(ctx, pdf_dict_get_inheritable(ctx, obj, PDF_NAME(MediaBox)));
    crop = fz_intersect_rect(crop, media);
    if (fz_is_empty_rect(crop))
        fz_throw(ctx, FZ_ERROR_GENERIC, "the crop box lies outside the page");
    pdf_dict_put_rect(ctx, obj, PDF_NAME(CropBox), crop);
}

void rotatePage(fz_context* ctx, pdf_document* pdf, int page, int degrees)
{
    pdf_obj* obj = pdf_lookup_page_obj(ctx, pdf, page);
    pdf_dict_put_int(ctx, obj, PDF_NAME(Rotate), ((degrees % 360) + 360) % 360);
}

void setInfo(fz_context* ctx, pdf_document* pdf, const char* key, const char* value)
{
    pdf_obj* trailer = pdf_trailer(ctx, pdf);
    pdf_obj* info = pdf_dict_get(ctx, trailer, PDF_NAME(Info));
    if (!pdf_is_dict(ctx, info)) {
        if (!*value)
            return;
        info = pdf_add_new_dict(ctx, pdf, 8);
        pdf_dict_put_drop(ctx, trailer, PDF_NAME(Info), info);
    }
    if (*value)
        pdf_dict_puts_drop(ctx, info, key, pdf_new_text_string(ctx, value));
    else
        pdf_dict_dels(ctx, info, key);
}

void deleteThumb(fz_context* ctx, pdf_document* pdf, int page)
{
    pdf_dict_dels(ctx, pdf_lookup_page_obj(ctx, pdf, page), "Thumb");
}

void createThumb(fz_context* ctx, pdf_document* pdf, int page)
{
    // The size that readers show thumbnails at: the longer side 106 pixels (at most the page's own).
    constexpr float kSide = 106;
    fz_page* loaded = nullptr;
    fz_pixmap* pixmap = nullptr;
    fz_image* image = nullptr;
    fz_var(loaded);
    fz_var(pixmap);
    fz_var(image);
    fz_try(ctx)
    {
        loaded = fz_load_page(ctx, &pdf->super, page);
        const fz_rect bounds = fz_bound_page(ctx, loaded);
        const float longer = std::max(bounds.x1 - bounds.x0, bounds.y1 - bounds.y0);
        const float scale = longer > kSide ? kSide / longer : 1.0f;
        pixmap = fz_new_pixmap_from_page(ctx, loaded, fz_scale(scale, scale), fz_device_rgb(ctx), 0);
        image = fz_new_image_from_pixmap(ctx, pixmap, nullptr);
        pdf_dict_puts_drop(ctx, pdf_lookup_page_obj(ctx, pdf, page), "Thumb", pdf_add_image(ctx, pdf, image));
    }
    fz_always(ctx)
    {
        fz_drop_image(ctx, image);
        fz_drop_pixmap(ctx, pixmap);
        fz_drop_page(ctx, loaded);
    }
    fz_catch(ctx) { fz_rethrow(ctx); }
}

namespace {

void hexOf(fz_context* ctx, pdf_obj* string, std::string& out)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto* bytes = reinterpret_cast<const unsigned char*>(pdf_to_str_buf(ctx, string));
    const std::size_t length = pdf_to_str_len(ctx, string);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 15]);
    }
}

} // namespace

DocumentFacts documentFacts(fz_context* ctx, pdf_document* pdf)
{
    DocumentFacts facts;
    pdf_obj* trailer = pdf_trailer(ctx, pdf);
    facts.mayChange = pdf_has_permission(ctx, pdf, FZ_PERMISSION_EDIT) != 0;
    facts.encrypted = pdf_dict_get(ctx, trailer, PDF_NAME(Encrypt)) != nullptr;
    facts.repaired = pdf_was_repaired(ctx, pdf) != 0;
    pdf_obj* id = pdf_dict_get(ctx, trailer, PDF_NAME(ID));
    if (pdf_array_len(ctx, id) == 2) {
        hexOf(ctx, pdf_array_get(ctx, id, 0), facts.permanentId);
        hexOf(ctx, pdf_array_get(ctx, id, 1), facts.instanceId);
    }
    return facts;
}

PageFacts pageFacts(fz_context* ctx, pdf_document* pdf, int page)
{
    pdf_obj* obj = pdf_lookup_page_obj(ctx, pdf, page);
    const fz_rect media = pdf_to_rect(ctx, pdf_dict_get_inheritable(ctx, obj, PDF_NAME(MediaBox)));
    pdf_obj* cropObj = pdf_dict_get_inheritable(ctx, obj, PDF_NAME(CropBox));
    const fz_rect crop = cropObj ? pdf_to_rect(ctx, cropObj) : media;
    const int rotation = static_cast<int>(((pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, obj, PDF_NAME(Rotate))) % 360) + 360) % 360);
    PageFacts facts;
    facts.mediaBox = {media.x0, media.y0, media.x1, media.y1};
    facts.cropBox = {crop.x0, crop.y0, crop.x1, crop.y1};
    facts.rotation = rotation - rotation % 90;
    return facts;
}

namespace {

struct DescriptorOutput {
    int fd;
    int64_t offset;
    int* error;
};

void writeOut(fz_context* ctx, void* opaque, const void* data, size_t size)
{
    auto* state = static_cast<DescriptorOutput*>(opaque);
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(state->fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *state->error = n < 0 ? errno : ENOSPC;
            fz_throw(ctx, FZ_ERROR_GENERIC, "cannot write the document: error %d", *state->error);
        }
        bytes += n;
        size -= static_cast<size_t>(n);
        state->offset += n;
    }
}

void seekOut(fz_context* ctx, void* opaque, int64_t offset, int whence)
{
    auto* state = static_cast<DescriptorOutput*>(opaque);
    const off_t at = ::lseek(state->fd, offset, whence);
    if (at < 0)
        fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek in the document written: %s", std::strerror(errno));
    state->offset = at;
}

void truncateOut(fz_context* ctx, void* opaque)
{
    auto* state = static_cast<DescriptorOutput*>(opaque);
    if (::ftruncate(state->fd, state->offset) != 0) {
        *state->error = errno;
        fz_throw(ctx, FZ_ERROR_GENERIC, "cannot truncate the document written: %s", std::strerror(errno));
    }
}

int64_t tellOut(fz_context*, void* opaque)
{
    return static_cast<DescriptorOutput*>(opaque)->offset;
}

// What has been written so far, read back: MuPDF's incremental writing reads what it appends to.
fz_stream* readBack(fz_context* ctx, void* opaque)
{
    auto* out = static_cast<DescriptorOutput*>(opaque);
    const int own = fcntl(out->fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        fz_throw(ctx, FZ_ERROR_GENERIC, "cannot read back the document written: %s", std::strerror(errno));
    auto* state = new FileStream;
    state->fd = own;
    state->length = out->offset;
    fz_stream* stream = nullptr;
    fz_try(ctx)
    {
        stream = fz_new_stream(ctx, state, FileStream::next, FileStream::drop);
        stream->seek = FileStream::seek;
    }
    fz_catch(ctx)
    {
        FileStream::drop(ctx, state);
        fz_rethrow(ctx);
    }
    return stream;
}

void dropOut(fz_context* ctx, void* opaque)
{
    fz_free(ctx, opaque);
}

} // namespace

fz_output* newDescriptorOutput(fz_context* ctx, int fd, int* error)
{
    auto* state = static_cast<DescriptorOutput*>(fz_malloc(ctx, sizeof(DescriptorOutput)));
    state->fd = fd;
    state->offset = ::lseek(fd, 0, SEEK_CUR);
    if (state->offset < 0)
        state->offset = 0;
    state->error = error;
    fz_output* out = nullptr;
    fz_try(ctx) { out = fz_new_output(ctx, 64 * 1024, state, writeOut, nullptr, dropOut); }
    fz_catch(ctx)
    {
        fz_free(ctx, state);
        fz_rethrow(ctx);
    }
    out->tell = tellOut;
    out->seek = seekOut;
    out->truncate = truncateOut;
    out->as_stream = readBack;
    return out;
}

void writeDocument(fz_context* ctx, pdf_document* pdf, fz_output* out, const WriteOptions& options)
{
    // The file identifier: its first half names the document for good (and keys its encryption),
    // its second half is new with every version written.
    unsigned char fresh[16];
    fz_memrnd(ctx, fresh, sizeof fresh);
    pdf_obj* trailer = pdf_trailer(ctx, pdf);
    pdf_obj* id = pdf_dict_get(ctx, trailer, PDF_NAME(ID));
    if (pdf_is_array(ctx, id) && pdf_array_len(ctx, id) == 2) {
        pdf_array_put_drop(ctx, id, 1, pdf_new_string(ctx, reinterpret_cast<const char*>(fresh), sizeof fresh));
    } else {
        unsigned char permanent[16];
        fz_memrnd(ctx, permanent, sizeof permanent);
        id = pdf_dict_put_array(ctx, trailer, PDF_NAME(ID), 2);
        pdf_array_push_string(ctx, id, reinterpret_cast<const char*>(permanent), sizeof permanent);
        pdf_array_push_string(ctx, id, reinterpret_cast<const char*>(fresh), sizeof fresh);
    }

    pdf_write_options opts = pdf_default_write_options;
    opts.do_incremental = options.incremental ? 1 : 0;
    // A whole rewrite leaves out what nothing refers to any more (the pages deleted), without
    // renumbering the objects that the document in memory goes on using.
    opts.do_garbage = options.incremental ? 0 : 1;
    opts.do_encrypt = options.decrypt ? PDF_ENCRYPT_NONE : PDF_ENCRYPT_KEEP;
    pdf_write_document(ctx, pdf, out, &opts);
    fz_close_output(ctx, out);
}

} // namespace folio::server::mupdf
