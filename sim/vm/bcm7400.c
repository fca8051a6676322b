// SPDX-License-Identifier: GPL-2.0
/*
 * Stand-in for the box's framebuffer driver (module bcm7400) on a generic
 * kernel: gives the running cirrus framebuffer the box driver's two private
 * requests.
 *
 *   _IOW('F', 0x21, __u8)  explicit update: one byte, nonzero = on
 *   0x22 (bare number)     blit: show what was drawn
 *
 * While explicit update is off a mapping of the device is the screen, as on
 * plain cirrus. Once it is on, every mapping reaches a shadow copy of the
 * video memory instead, and only the blit request copies the shadow to the
 * screen. Mappings are pfn mappings filled in at fault time from whichever
 * side is current; a switch zaps them all, so mappings made before the
 * switch follow it too. Every other request goes to the driver.
 */
#include <linux/console.h>
#include <linux/fb.h>
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/list.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/pci.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#define FB_EXPLICIT_UPDATE _IOW('F', 0x21, __u8)
#define FB_BLIT 0x22 /* not _IO('F', 0x22): the box drivers use the bare number */

#define PCI_VENDOR_CIRRUS 0x1013

/*
 * A device node through which the screen was mapped: a switch zaps the
 * mappings of each through its address space, under the kernel's own lock
 * of that space. (A list of vmas kept by vm_ops open/close would not do: a
 * vma is closed only after its page tables are freed.) The node's inode is
 * pinned while the module runs.
 */
struct mapped_node {
	struct list_head link;
	struct address_space *mapping;
};

static struct {
	struct pci_dev *pdev;
	struct fb_info *info;
	const struct fb_ops *driver_ops;
	struct fb_ops ops; /* the driver's, with ioctl and mmap replaced */
	unsigned long vram_pfn;
	unsigned long size; /* video memory, whole pages */
	void *shadow;

	struct mutex lock; /* guards what follows */
	bool explicit_update;
	struct list_head nodes;
} box;

/* The bytes of the visible frame, panning area included. */
static unsigned long frame_bytes(struct fb_info *info)
{
	unsigned long bytes = (unsigned long)info->fix.line_length * info->var.yres_virtual;

	return min_t(unsigned long, bytes, info->fix.smem_len);
}

/* Caller holds box.lock. */
static void zap_mappings(void)
{
	struct mapped_node *node;

	list_for_each_entry(node, &box.nodes, link)
		unmap_mapping_range(node->mapping, 0, 0, 1);
}

static void set_explicit_update(struct fb_info *info, bool on)
{
	mutex_lock(&box.lock);
	if (on != box.explicit_update) {
		/* The side that takes over starts as what was on the other. */
		if (on)
			memcpy_fromio(box.shadow, info->screen_base, info->fix.smem_len);
		else
			memcpy_toio(info->screen_base, box.shadow, info->fix.smem_len);
		box.explicit_update = on;
		zap_mappings();
	}
	mutex_unlock(&box.lock);
}

/* Called by fbmem with the fb_info's lock held. */
static int box_ioctl(struct fb_info *info, unsigned int cmd, unsigned long arg)
{
	u8 on;

	switch (cmd) {
	case FB_EXPLICIT_UPDATE:
		if (get_user(on, (u8 __user *)arg))
			return -EFAULT;
		set_explicit_update(info, on != 0);
		return 0;
	case FB_BLIT:
		mutex_lock(&box.lock);
		if (box.explicit_update)
			memcpy_toio(info->screen_base, box.shadow, frame_bytes(info));
		mutex_unlock(&box.lock);
		return 0;
	}
	if (box.driver_ops->fb_ioctl)
		return box.driver_ops->fb_ioctl(info, cmd, arg);
	return -ENOTTY;
}

static vm_fault_t box_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	unsigned long offset = vmf->pgoff << PAGE_SHIFT;
	vm_fault_t ret;

	if (offset >= box.size)
		return VM_FAULT_SIGBUS;
	mutex_lock(&box.lock);
	/*
	 * Video memory is mapped uncached as fbmem maps it on MIPS; the shadow
	 * is ordinary memory and keeps the mapping's own attributes. (Its
	 * kernel and user views could alias in a virtually indexed cache; the
	 * emulated CPU models none.)
	 */
	if (box.explicit_update)
		ret = vmf_insert_pfn_prot(vma, vmf->address, vmalloc_to_pfn(box.shadow + offset),
					  vma->vm_page_prot);
	else
		ret = vmf_insert_pfn_prot(vma, vmf->address, box.vram_pfn + vmf->pgoff,
					  pgprot_noncached(vma->vm_page_prot));
	mutex_unlock(&box.lock);
	return ret;
}

/* Each mapping pins the module: its faults run our code. */
static void box_vma_open(struct vm_area_struct *vma)
{
	__module_get(THIS_MODULE);
}

static void box_vma_close(struct vm_area_struct *vma)
{
	module_put(THIS_MODULE);
}

static const struct vm_operations_struct box_vm_ops = {
	.open = box_vma_open,
	.close = box_vma_close,
	.fault = box_fault,
};

static int remember_node(struct address_space *mapping)
{
	struct mapped_node *node;
	int err = 0;

	mutex_lock(&box.lock);
	list_for_each_entry(node, &box.nodes, link)
		if (node->mapping == mapping)
			goto out;
	node = kmalloc(sizeof(*node), GFP_KERNEL);
	if (!node) {
		err = -ENOMEM;
		goto out;
	}
	ihold(mapping->host);
	node->mapping = mapping;
	list_add(&node->link, &box.nodes);
out:
	mutex_unlock(&box.lock);
	return err;
}

/* Called by fbmem with the fb_info's mm_lock held. */
static int box_mmap(struct fb_info *info, struct vm_area_struct *vma)
{
	unsigned long pages = box.size >> PAGE_SHIFT;
	int err;

	/* The video memory only; a pfn mapping cannot be copied on write. */
	if (is_cow_mapping(vma->vm_flags))
		return -EINVAL;
	if (vma->vm_pgoff >= pages || vma_pages(vma) > pages - vma->vm_pgoff)
		return -EINVAL;
	err = remember_node(vma->vm_file->f_mapping);
	if (err)
		return err;
	vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
	vma->vm_ops = &box_vm_ops;
	box_vma_open(vma);
	return 0;
}

/* Swaps the fb_info's operations under every lock their callers take. */
static void install_ops(const struct fb_ops *ops)
{
	console_lock();
	lock_fb_info(box.info);
	mutex_lock(&box.info->mm_lock);
	box.info->fbops = ops;
	mutex_unlock(&box.info->mm_lock);
	unlock_fb_info(box.info);
	console_unlock();
}

static int __init box_init(void)
{
	struct fb_info *info;

	mutex_init(&box.lock);
	INIT_LIST_HEAD(&box.nodes);
	box.pdev = pci_get_device(PCI_VENDOR_CIRRUS, PCI_ANY_ID, NULL);
	if (!box.pdev)
		return -ENODEV;
	/* cirrusfb keeps its fb_info as the PCI device's driver data. */
	info = pci_get_drvdata(box.pdev);
	if (!info || !info->fbops || !info->screen_base || !info->fix.smem_len ||
	    offset_in_page(info->fix.smem_start)) {
		pr_err("bcm7400: no cirrus framebuffer on %s\n", pci_name(box.pdev));
		pci_dev_put(box.pdev);
		return -ENODEV;
	}
	box.info = info;
	box.size = PAGE_ALIGN(info->fix.smem_len);
	box.vram_pfn = PFN_DOWN(info->fix.smem_start);
	box.shadow = vzalloc(box.size);
	if (!box.shadow) {
		pci_dev_put(box.pdev);
		return -ENOMEM;
	}
	/* The copy keeps the driver's owner, so that opens and releases on
	 * either side of the swap stay balanced. */
	box.driver_ops = info->fbops;
	box.ops = *info->fbops;
	box.ops.fb_ioctl = box_ioctl;
	box.ops.fb_mmap = box_mmap;
	install_ops(&box.ops);
	pr_info("bcm7400: explicit update and blit on fb%d (%s, cirrus %s)\n", info->node,
		info->fix.id, pci_name(box.pdev));
	return 0;
}

/* No mapping is left (each pins the module); the screen gets the last frame. */
static void __exit box_exit(void)
{
	struct mapped_node *node, *next;

	install_ops(box.driver_ops);
	if (box.explicit_update)
		memcpy_toio(box.info->screen_base, box.shadow, box.info->fix.smem_len);
	list_for_each_entry_safe(node, next, &box.nodes, link) {
		iput(node->mapping->host);
		kfree(node);
	}
	vfree(box.shadow);
	pci_dev_put(box.pdev);
}

module_init(box_init);
module_exit(box_exit);
MODULE_DESCRIPTION("Box framebuffer requests (explicit update, blit) on cirrus");
MODULE_LICENSE("GPL");
